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
#include <string>
#include <vector>

namespace bench {

inline double ProcessCpuMicros() {
  rusage u;
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e6 + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

// Context switches of every thread of this process so far (each sleep and
// each preemption), the other cost a wait design decides.
inline double ProcessSwitches() {
  rusage u;
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_nvcsw + u.ru_nivcsw);
}

// Round-trip figures of one loop: latencies in microseconds and the
// process CPU time the loop took.
class RoundTrips {
 public:
  explicit RoundTrips(size_t expected) { us_.reserve(expected); }
  void Begin() {
    cpu0_ = ProcessCpuMicros();
    csw0_ = ProcessSwitches();
  }
  void End() {
    cpu_ += ProcessCpuMicros() - cpu0_;
    csw_ += ProcessSwitches() - csw0_;
  }
  // Times once() (false: a failed operation).
  template <class F>
  void Time(F& once) {
    auto t0 = std::chrono::steady_clock::now();
    bool ok = once();
    auto t1 = std::chrono::steady_clock::now();
    if (ok)
      us_.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    else
      failures_++;
  }
  bool Empty() const { return us_.empty(); }
  double Median() { return Sorted()[us_.size() / 2]; }
  double P99() { return Sorted()[std::min(us_.size() - 1, us_.size() * 99 / 100)]; }
  double CpuPerOp() const { return cpu_ / double(us_.size() + size_t(failures_)); }
  // <prefix>median_us, p99_us, cpu_us_per_op, switches_per_op (and
  // failures when any).
  void Report(benchmark::State& state, const std::string& prefix = "") {
    if (us_.empty()) return state.SkipWithError("no round trip completed");
    double ops = double(us_.size() + size_t(failures_));
    state.counters[prefix + "median_us"] = Median();
    state.counters[prefix + "p99_us"] = P99();
    state.counters[prefix + "cpu_us_per_op"] = cpu_ / ops;
    state.counters[prefix + "switches_per_op"] = csw_ / ops;
    if (failures_) state.counters[prefix + "failures"] = failures_;
  }

 private:
  std::vector<double>& Sorted() {
    std::sort(us_.begin(), us_.end());
    return us_;
  }
  std::vector<double> us_;
  int failures_ = 0;
  double cpu0_ = 0, cpu_ = 0, csw0_ = 0, csw_ = 0;
};

// Times once() each iteration; once returns false for a failed operation.
template <class F>
void MeasureRoundTrips(benchmark::State& state, F once) {
  RoundTrips rt(size_t(state.max_iterations));
  rt.Begin();
  for (auto _ : state) rt.Time(once);
  rt.End();
  rt.Report(state);
}

// The library's operation and its baseline side by side in one run:
// blocks of 50 of each in turn, so that both meet the same load of this
// shared machine (which swings within seconds). Each iteration is one
// library operation and one baseline operation. Reports the library's
// figures as MeasureRoundTrips does, the baseline's with the prefix
// "base_", and median_ratio / cpu_ratio (library over baseline).
template <class F, class G>
void MeasureBesideBaseline(benchmark::State& state, F library, G baseline) {
  constexpr int kBlock = 50;
  RoundTrips lib(size_t(state.max_iterations)), base(size_t(state.max_iterations));
  int inBlock = 0;
  for (auto _ : state) {
    if (inBlock == 0) lib.Begin();
    lib.Time(library);
    if (++inBlock < kBlock) continue;
    lib.End();
    base.Begin();
    for (int i = 0; i < inBlock; i++) base.Time(baseline);
    base.End();
    inBlock = 0;
  }
  if (inBlock > 0) {
    lib.End();
    base.Begin();
    for (int i = 0; i < inBlock; i++) base.Time(baseline);
    base.End();
  }
  lib.Report(state);
  base.Report(state, "base_");
  if (!lib.Empty() && !base.Empty()) {
    state.counters["median_ratio"] = lib.Median() / base.Median();
    state.counters["cpu_ratio"] = lib.CpuPerOp() / base.CpuPerOp();
  }
}

}  // namespace bench
