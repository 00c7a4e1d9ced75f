#pragma once
#include <signal.h>
#include <sys/types.h>

#include <string>
#include <vector>

// A program started by the test (the simulator's transport server, an
// announcement, the unload probe), its output in a file of the run's
// private folder. Every wait is bounded; the destructor stops it.
class SimProcess {
 public:
  SimProcess() = default;
  ~SimProcess() { Stop(); }
  SimProcess(const SimProcess&) = delete;
  SimProcess& operator=(const SimProcess&) = delete;

  // Starts argv and waits (at most 15 s) for `ready` in its output (empty:
  // no wait). False when it did not come up; its output is printed then.
  bool Start(const std::vector<std::string>& argv, const std::string& ready);
  // SIGTERM, then SIGKILL after 10 s; waits for the end.
  void Stop();
  void Kill();
  void Signal(int sig);
  // Waits for the end (at most timeoutMs); the exit status, or -1.
  int Wait(int timeoutMs);
  std::string Output() const;

 private:
  pid_t pid_ = -1;
  std::string out_;
};

// The simulator as a transport server with these extra arguments.
bool StartServer(SimProcess& p, std::vector<std::string> args);
