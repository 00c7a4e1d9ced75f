#pragma once

class Device;
class Port;
class ParamTable;

// Runs access scripts and script texts for one device.
//
// Threads: host threads run it under the device's lock; the conversion of
// streamed values runs it on a receive thread under the registry's lock
// without the device's lock; GetParamMotorValue runs it without any lock.
// Each Execute keeps its parse state (text, positions, mode, error, operand
// stack) to itself, so such runs do not disturb one another; they share only
// the table's values.
class ScriptInterpreter {
 public:
  enum Mode { PlainText = 0, Read = 1, WriteSave = 2, StreamRequest = 3, WriteNoSave = 4 };
  ScriptInterpreter(Device* device, Port* port, ParamTable* table);
  ~ScriptInterpreter();

  // 0, -701 (null), -17 (a READ timed out), 1 (division by zero), -288, -290.
  int Execute(const char* nameOrText, int mode, int noRead, int dryRun);
  void SetPort(Port* p) { port = p; }

  Device* device;
  Port* port;
  ParamTable* table;
};
