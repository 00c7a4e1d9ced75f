#pragma once
#include <atomic>
#include <condition_variable>
#include <mutex>

// An event in the Windows sense: auto-reset (one waiter takes each Set) or
// manual-reset (stays set until Reset). Any thread may Set; waits are timed.
// A waiter sleeps until Set or its time-out; it never spins.
class Event {
 public:
  explicit Event(bool manualReset = false, bool initiallySet = false)
      : manual_(manualReset), set_(initiallySet) {}
  void Set();
  void Reset();
  // true when the event was set within timeoutMs (negative: no limit).
  bool Wait(int timeoutMs);

 private:
  bool TryTake();
  std::mutex mutex_;
  std::condition_variable cv_;
  const bool manual_;
  std::atomic<bool> set_;
  std::atomic<int> sleepers_{0};
};
