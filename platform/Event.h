#pragma once
#include <condition_variable>
#include <mutex>

// An event in the Windows sense: auto-reset (one waiter takes each Set) or
// manual-reset (stays set until Reset). Any thread may Set; waits are timed.
class Event {
 public:
  explicit Event(bool manualReset = false, bool initiallySet = false)
      : manual_(manualReset), set_(initiallySet) {}
  void Set();
  void Reset();
  // true when the event was set within timeoutMs (negative: no limit).
  bool Wait(int timeoutMs);

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  const bool manual_;
  bool set_;
};
