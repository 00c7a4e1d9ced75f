/*
 * Measures one export call and the process around it. ProcessUsage::Now counts descriptors and
 * threads from /proc and reads the process CPU clock and the monotonic clock; Measure takes one
 * snapshot before a call and one after; BackTo polls snapshots until the counts fall back; the
 * Expect helpers turn a measured read into test assertions.
 */
#include "tests/support/FaultProbe.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <thread>

#include "vexo.h"

namespace {
int Entries(const char* dir) {
  int n = 0;
  if (DIR* d = opendir(dir)) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') n++;
    closedir(d);
  }
  return n;
}
int64_t ClockUs(clockid_t id) {
  timespec t{};
  clock_gettime(id, &t);
  // Microseconds; sub-microsecond nanoseconds are truncated.
  return int64_t(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}
}  // namespace

ProcessUsage ProcessUsage::Now() {
  ProcessUsage u;
  u.fds = Entries("/proc/self/fd") - 1;  // the listing's own descriptor
  u.tasks = Entries("/proc/self/task");
  u.cpuUs = ClockUs(CLOCK_PROCESS_CPUTIME_ID);
  u.wallUs = ClockUs(CLOCK_MONOTONIC);
  return u;
}

CallCost Measure(const std::function<int()>& call) {
  ProcessUsage a = ProcessUsage::Now();
  CallCost c;
  c.result = call();
  ProcessUsage b = ProcessUsage::Now();
  // Integer division truncates: 2999 µs gives 2 ms.
  c.wallMs = (b.wallUs - a.wallUs) / 1000;
  c.cpuMs = (b.cpuUs - a.cpuUs) / 1000;
  return c;
}

bool BackTo(const ProcessUsage& before, int ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    ProcessUsage now = ProcessUsage::Now();
    // Uses <= so that a process holding fewer descriptors or threads than before also counts as
    // back.
    if (now.fds <= before.fds && now.tasks <= before.tasks) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void ExpectReadUnderFault(const CallCost& cost, int expected, double value, double right) {
  if (expected == VEXO_OK) {
    EXPECT_TRUE(cost.result == VEXO_OK || cost.result == VEXO_ERR_NO_REPLY) << cost.result;
    if (cost.result == VEXO_OK) {
      EXPECT_EQ(value, right);
    }
  } else {
    EXPECT_EQ(cost.result, expected);
  }
  EXPECT_LT(cost.wallMs, 3000);
  // A read that waits 1000 ms may use at most 599 ms of process CPU.
  EXPECT_LT(cost.cpuMs, cost.wallMs / 2 + 100) << "a thread spins while the read waits";
}

void ExpectRecovered(const std::function<int(double*)>& read, double was, double now) {
  double v = 0;
  EXPECT_EQ(read(&v), VEXO_OK);
  EXPECT_TRUE(v == now || v == was) << v;
  EXPECT_EQ(read(&v), VEXO_OK);
  EXPECT_EQ(v, now);
}
