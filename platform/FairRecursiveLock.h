#pragma once
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

// A re-entrant lock that hands over in arrival order: each first entry takes
// a ticket and waits until the tickets before it have left. A thread that
// re-enters while it holds the lock takes no ticket. std::recursive_mutex
// lets a thread that unlocks and locks again at once overtake every waiter
// (measured: one read waited 10 s behind a toggling ClosePort/OpenPort).
//
// Threads: any. mutex_ guards every field; it is held only for bookkeeping,
// never while the owner works.
class FairRecursiveLock {
 public:
  void Lock() {
    std::unique_lock<std::mutex> g(mutex_);
    std::thread::id self = std::this_thread::get_id();
    if (depth_ > 0 && owner_ == self) {
      depth_++;
      return;
    }
    uint64_t ticket = next_++;
    turn_.wait(g, [&] { return serving_ == ticket; });
    owner_ = self;
    depth_ = 1;
  }

  void Unlock() {
    {
      std::lock_guard<std::mutex> g(mutex_);
      if (--depth_ > 0) return;
      owner_ = std::thread::id();
      serving_++;
    }
    // Every waiter checks its own ticket; only the next one goes on.
    turn_.notify_all();
  }

  // Threads queued for the lock (not its holder).
  int Waiting() {
    std::lock_guard<std::mutex> g(mutex_);
    return int(next_ - serving_) - (depth_ > 0 ? 1 : 0);
  }

  class Guard {
   public:
    explicit Guard(FairRecursiveLock& lock) : lock_(lock) { lock_.Lock(); }
    ~Guard() { lock_.Unlock(); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    FairRecursiveLock& lock_;
  };

 private:
  std::mutex mutex_;
  std::condition_variable turn_;
  std::thread::id owner_;
  int depth_ = 0;
  uint64_t next_ = 0;
  uint64_t serving_ = 0;
};
