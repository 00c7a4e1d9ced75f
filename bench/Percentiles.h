#pragma once
#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

// Median and 99th percentile of per-operation times (µs) as counters.
inline void Percentiles(benchmark::State& state, std::vector<double>& us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, size_t(double(us.size()) * 0.99))];
}
