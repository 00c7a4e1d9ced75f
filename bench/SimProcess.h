#pragma once
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "bench/ChildProcess.h"
#include "bench/TempDir.h"

namespace bench {

// Takes the "export NAME=VALUE" lines of a simulator's environment file
// into this process's environment, once the file is there.
inline bool LoadEnvFile(const std::string& path, int timeoutMs = 10000) {
  if (!WaitUntil([&] { return access(path.c_str(), R_OK) == 0; }, timeoutMs)) return false;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("export ", 0) != 0) continue;
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    setenv(line.substr(7, eq - 7).c_str(), line.substr(eq + 1).c_str(), 1);
  }
  return true;
}

// The simulator (vexo-sim) as a process of its own, with a temporary folder
// for what it makes; its environment for the library (port folders, bus
// sockets) is taken into this process once its drives are up. Both go when
// this does.
class SimProcess {
 public:
  // args: the drives, given the folder (for sockets and the tty tree).
  template <class Args>
  SimProcess(const char* prefix, Args args)
      : dir_(prefix), sim_(WithEnvFile(args(dir_.Path()), dir_.Path() + "/env")) {
    ok_ = dir_.Ok() && sim_.Started() && LoadEnvFile(dir_.Path() + "/env");
  }
  bool Ok() const { return ok_; }
  const std::string& Dir() const { return dir_.Path(); }

 private:
  static std::vector<std::string> WithEnvFile(std::vector<std::string> args, const std::string& envFile) {
    args.insert(args.begin(), VEXO_SIM_PROGRAM);
    args.push_back("--env-file");
    args.push_back(envFile);
    return args;
  }
  TempDir dir_;
  ChildProcess sim_;
  bool ok_ = false;
};

}  // namespace bench
