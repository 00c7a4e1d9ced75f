// Description files: arbitrary bytes are written as tree0.dev into a private
// folder and read into a parameter table; a few look-ups follow, and every
// parameter's access script is run in each mode without a port, so macro
// texts of any shape reach the interpreter too.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "core/Param.h"
#include "core/ParamTable.h"
#include "core/ScriptInterpreter.h"

namespace {
const std::string& Folder() {
  static const std::string folder = [] {
    auto dir = std::filesystem::temp_directory_path() / ("vexo_fuzz_dev_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    return dir.string();
  }();
  return folder;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string path = Folder() + "/tree0.dev";
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);

  ParamTable table((Folder() + "/tree*.dev").c_str());
  if (table.Count() < ParamTable::FirstFileEntry || table.Count() > ParamTable::Capacity) __builtin_trap();
  table.FindByName("val");
  table.FindByName("gain");
  table.FindByAddress(0x103);
  table.FindPtrByAddress(-1);
  ScriptInterpreter interp(nullptr, nullptr, &table);
  int n = table.Count();
  for (int i = ParamTable::FirstFileEntry; i < n && i < ParamTable::FirstFileEntry + 8; i++) {
    Param* p = table.At(i);
    if (!p || !p->script) __builtin_trap();  // every file parameter gets a script
    for (int mode = 0; mode <= 4; mode++) interp.Execute(p->name, mode, 1, 0);
    p->GetRaw();
  }
  return 0;
}
