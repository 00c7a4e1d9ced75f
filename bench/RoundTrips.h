#pragma once
// One way to report a round trip: median, 99th percentile and CPU per
// operation of this process.
//
// CPU per operation is this process's user and system time over the loop
// divided by its operations: the host thread and every thread the library
// runs for it. Peers (simulator, libmodbus server) run as other processes
// and are not counted, so the figure is the host's own cost on both sides.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <vector>

namespace bench {

inline double ProcessCpuMicros() {
  rusage u;
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e6 + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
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
