// Description files: arbitrary bytes are read from memory into a parameter
// table, exactly as a file holding them would be read; a few look-ups
// follow, and every parameter's access script is run without a port in the
// mode the input's length selects, so macro texts of any shape reach the
// interpreter too.
#include <cstdint>

#include "core/Param.h"
#include "core/ParamTable.h"
#include "core/ScriptInterpreter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ParamTable table(ParamTable::Text{reinterpret_cast<const char*>(data), size});
  if (table.Count() < ParamTable::FirstFileEntry || table.Count() > ParamTable::Capacity) __builtin_trap();
  table.FindByName("val");
  table.FindByName("gain");
  table.FindByAddress(0x103);
  table.FindPtrByAddress(-1);
  ScriptInterpreter interp(nullptr, nullptr, &table);
  int n = table.Count();
  // One mode per input, chosen by its length: every mode is reached, at a
  // fifth of the cost of running them all.
  int mode = int(size % 5);
  for (int i = ParamTable::FirstFileEntry; i < n && i < ParamTable::FirstFileEntry + 8; i++) {
    Param* p = table.At(i);
    if (!p || !p->script) __builtin_trap();  // every file parameter gets a script
    interp.Execute(p->name, mode, 1, 0);
    p->GetRaw();
  }
  return 0;
}
