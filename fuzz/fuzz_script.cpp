// Script texts: arbitrary text is run in a mode against a table read
// from a small description text, through a port that sends nothing. READs
// are skipped (noRead) so that no run waits for a reply, and the saving mode
// runs dry so that no write pauses.
#include <cstdint>
#include <cstring>
#include <string>

#include "core/ParamTable.h"
#include "core/Port.h"
#include "core/ScriptInterpreter.h"
#include "tests/support/NullPort.h"

namespace {
const char kDescription[] =
    "NAME=gain\nADDR=0x103\nSERVICE=0\nREADONLY=0\nBITS=16\nSTEP=0\nMACROS=0\n"
    "NAME=pos\nADDR=0x200\nSERVICE=1\nREADONLY=0\nBITS=32\nSTEP=16\nMACROS=0\n"
    "NAME=ip15\nADDR=0x0F\nSERVICE=0\nREADONLY=0\nBITS=32\nSTEP=0\nMACROS=0\n"
    "NAME=speed\nADDR=0x210\nSERVICE=0\nREADONLY=0\nBITS=16\nSTEP=0\nMACROS=1\n"
    "macros speed\n  ON_READ\n  READ speed\n  x=speed/10\n  RETURN x\n  ON_WRITE\n  speed=val*10\n  WRITE speed\nend\n";

int NoBaudRate(int, bool) { return 0; }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ScriptInterpreter::canBaudRate = NoBaudRate;
  std::string text(reinterpret_cast<const char*>(data), size);
  // Fresh per input, read from memory: runs stay reproducible.
  ParamTable table(ParamTable::Text{kDescription, sizeof kDescription - 1});
  NullPort port("FUZZ");  // sends nothing, answers nothing
  ScriptInterpreter interp(nullptr, &port, &table);
  // One run per input, in the mode its length selects: the fuzzer reaches
  // every mode by growing or shrinking a text, at a fifth of the cost.
  int mode = int(size % 5);
  int r = interp.Execute(text.c_str(), mode, 1, mode == ScriptInterpreter::WriteSave);
  if (r != 0 && r != 1 && r != -288 && r != -290) __builtin_trap();
  if (table.Count() > ParamTable::Capacity) __builtin_trap();
  return 0;
}
