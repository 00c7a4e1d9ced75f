#pragma once
#include <mutex>

// A critical section: re-entrant for the thread that holds it.
class RecursiveLock {
 public:
  void Lock() { mutex_.lock(); }
  void Unlock() { mutex_.unlock(); }

  class Guard {
   public:
    explicit Guard(RecursiveLock& lock) : lock_(lock) { lock_.Lock(); }
    ~Guard() { lock_.Unlock(); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    RecursiveLock& lock_;
  };

 private:
  std::recursive_mutex mutex_;
};
