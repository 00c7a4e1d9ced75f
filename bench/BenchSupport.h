#pragma once
// What the benchmarks share: peers as processes of their own, temporary
// folders that go when the run ends, and one way to report a round trip
// (median, 99th percentile, CPU per operation of this process).
//
// CPU per operation is this process's user and system time over the loop
// divided by its operations: the host thread and every thread the library
// runs for it. Peers (simulator, libmodbus server) run as other processes
// and are not counted, so the figure is the host's own cost on both sides.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace bench {

inline double ProcessCpuMicros() {
  rusage u;
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e6 + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

// A folder under /tmp, removed with everything in it when this goes.
class TempDir {
 public:
  explicit TempDir(const char* prefix) {
    std::string t = std::string("/tmp/") + prefix + "-XXXXXX";
    std::vector<char> buf(t.begin(), t.end());
    buf.push_back(0);
    if (mkdtemp(buf.data())) path_ = buf.data();
  }
  ~TempDir() {
    if (path_.empty()) return;
    std::string cmd = "rm -rf '" + path_ + "'";
    if (system(cmd.c_str()) != 0) fprintf(stderr, "could not remove %s\n", path_.c_str());
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return path_; }
  bool Ok() const { return !path_.empty(); }

 private:
  std::string path_;
};

// A peer program in a process of its own, ended (SIGTERM, then SIGKILL after
// 5 s) when this goes.
class ChildProcess {
 public:
  explicit ChildProcess(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (posix_spawn(&pid_, args[0], nullptr, nullptr, args.data(), environ) != 0) pid_ = -1;
  }
  ~ChildProcess() { Stop(); }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  bool Started() const { return pid_ > 0; }
  bool Running() {
    if (pid_ <= 0) return false;
    int st;
    return waitpid(pid_, &st, WNOHANG) == 0;
  }
  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int st;
    for (int i = 0; i < 500; i++) {
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, &st, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// Waits at most timeoutMs for ready() to hold.
template <class F>
bool WaitUntil(F ready, int timeoutMs = 10000) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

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

// Round-trip figures of one loop: latencies in microseconds and the
// process CPU time the loop took.
class RoundTrips {
 public:
  explicit RoundTrips(size_t expected) { us_.reserve(expected); }
  void Begin() { cpu0_ = ProcessCpuMicros(); }
  void End() { cpu_ = ProcessCpuMicros() - cpu0_; }
  void Add(double us) { us_.push_back(us); }
  // median_us, p99_us, cpu_us_per_op (and failures when any).
  void Report(benchmark::State& state, int failures = 0) {
    if (us_.empty()) return state.SkipWithError("no round trip completed");
    std::sort(us_.begin(), us_.end());
    state.counters["median_us"] = us_[us_.size() / 2];
    state.counters["p99_us"] = us_[std::min(us_.size() - 1, us_.size() * 99 / 100)];
    state.counters["cpu_us_per_op"] = cpu_ / double(us_.size() + size_t(failures));
    if (failures) state.counters["failures"] = failures;
  }

 private:
  std::vector<double> us_;
  double cpu0_ = 0, cpu_ = 0;
};

// Times once() each iteration; once returns false for a failed operation.
template <class F>
void MeasureRoundTrips(benchmark::State& state, F once) {
  RoundTrips rt(size_t(state.max_iterations));
  int failures = 0;
  rt.Begin();
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    bool ok = once();
    auto t1 = std::chrono::steady_clock::now();
    if (ok)
      rt.Add(std::chrono::duration<double, std::micro>(t1 - t0).count());
    else
      failures++;
  }
  rt.End();
  rt.Report(state, failures);
}

}  // namespace bench
