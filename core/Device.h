#pragma once
#include "platform/FairRecursiveLock.h"

class Port;
class ParamTable;
class ScriptInterpreter;
class ProgramReader;
class ProgramWriteConfirmator;

// One drive as the library sees it.
//
// Threads: the exports call it on host threads. lock (re-entrant, served in
// arrival order) guards the interpreter's runs from the exports and the value
// register; a READ keeps it while it waits for its reply. Program transfers take no lock: their
// handlers run on the link's receive thread. Lock order: this lock, then the
// request registry's.
class Device {
 public:
  // pattern: where the description file is looked for (see ParamTable).
  Device(int slot, const char* pattern);
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // Gives the device its link: port, the interpreter's port, the port's slot,
  // and one reference on the port.
  void BindPort(Port* p);

  int ReadVal(const char* name, double* value);
  int WriteVal(const char* name, double value, bool save);
  int ExecScript(const char* text);
  int ResetToFactoryDefault();
  // words must hold 255 entries. Word count, -1 or -17.
  int ReadProgram(short* words);
  // Header word, 0 or -1.
  int WriteProgram(const short* words, int count, int info);

  int slot;
  Port* port = nullptr;
  ParamTable* table = nullptr;
  ScriptInterpreter* interpreter = nullptr;
  ProgramReader* programReader = nullptr;
  ProgramWriteConfirmator* writeConfirmator = nullptr;
  FairRecursiveLock lock;

 private:
  int SetUpTests() const;
};
