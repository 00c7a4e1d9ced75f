#pragma once
#include <pthread.h>

#include <atomic>

// A critical section: re-entrant for the thread that holds it. Held briefly
// by many threads at once (the request registry's match step on every
// receive thread), so a contended entry spins a short, bounded while before
// it sleeps (glibc's adaptive mutex): a sleep and a wake-up cost far more
// than the critical section, and with four links streaming they took about
// a third of the receive threads' time.
//
// Threads: any. owner_ is read by every entrant but only ever equals the
// reader's own id while that thread holds the lock; depth_ belongs to the
// holder.
class RecursiveLock {
 public:
  RecursiveLock();
  ~RecursiveLock();
  RecursiveLock(const RecursiveLock&) = delete;
  RecursiveLock& operator=(const RecursiveLock&) = delete;

  void Lock();
  void Unlock();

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
  pthread_mutex_t mutex_;
  std::atomic<pthread_t> owner_{0};
  int depth_ = 0;
};
