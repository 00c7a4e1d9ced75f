#pragma once
// What a fault-matrix case measures around one export call: its time, the
// process's CPU time over it (a spinning thread shows as CPU close to the
// wall time), and the descriptors and threads of the process.
#include <cstdint>
#include <functional>

struct ProcessUsage {
  int fds = 0;
  int tasks = 0;
  int64_t cpuUs = 0;
  int64_t wallUs = 0;
  static ProcessUsage Now();
};

struct CallCost {
  int result = 0;
  int64_t wallMs = 0;
  int64_t cpuMs = 0;  // of the whole process over the call
};

// Runs call, measuring it.
CallCost Measure(const std::function<int()>& call);

// Waits (at most ms) until the process has no more descriptors and threads
// than `before`; true when it got there.
bool BackTo(const ProcessUsage& before, int ms = 5000);

// The checks of one read made under a fault: its result (an expected
// VEXO_OK means the fault may cost the reply, never give a wrong value: OK
// with `right`, or no reply), its time under 3 s, and no thread spinning
// meanwhile (process CPU time under half the wait).
void ExpectReadUnderFault(const CallCost& cost, int expected, double value, double right);

// Recovery after a fault: read() (a ReadVal of the parameter whose drive
// value is now `now`) succeeds. A reply carries no request number, so a
// reply that came after its read gave up may answer the first read with the
// value `was` it held then; the second read gives `now`.
void ExpectRecovered(const std::function<int(double*)>& read, double was, double now);
