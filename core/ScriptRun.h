#pragma once
#include "core/OperandStack.h"

class Port;

// The working state of one ScriptInterpreter::Execute call. Every call has
// its own, so a conversion of a streamed value on a receive thread and a host
// thread's run waiting in a READ on the same interpreter leave each other's
// text, positions, error and operand stack alone.
//
// Threads: one run belongs to the thread that executes it.
class ScriptRun {
 public:
  static constexpr int MaxScript = 1023;      // characters of a script
  static constexpr int MaxExpression = 256;   // characters handed to one expression

  ScriptRun(int mode_, int noRead_, int dryRun_, Port* port_, int slot_)
      : dryRun(dryRun_), mode(mode_), noRead(noRead_), port(port_), slot(slot_) {}
  ScriptRun(const ScriptRun&) = delete;
  ScriptRun& operator=(const ScriptRun&) = delete;

  char At() const { return scriptText[scriptPos]; }
  bool StartsWith(const char* word) const;
  char ExprAt() const { return exprText[exprPos]; }

  int dryRun;
  int error = 0;
  int mode;
  int noRead;
  char exprText[MaxExpression + 1] = {};
  char scriptText[MaxScript + 1] = {};
  int exprPos = 0;
  int scriptPos = 0;
  OperandStack operands;
  Port* port;
  int slot;  // the device's slot for READ requests (-1 without a device)
  bool ownValue = false;  // a conversion keeps "val" to itself
  double value = 0.0;
};
