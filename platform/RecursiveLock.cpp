/*
 * Adds re-entrance over a non-recursive adaptive mutex: owner_ and depth_ count nested entries,
 * and only the outermost Lock and Unlock touch the mutex.
 */
#include "platform/RecursiveLock.h"

RecursiveLock::RecursiveLock() {
  pthread_mutexattr_t a;
  pthread_mutexattr_init(&a);
  pthread_mutexattr_settype(&a, PTHREAD_MUTEX_ADAPTIVE_NP);
  pthread_mutex_init(&mutex_, &a);
  pthread_mutexattr_destroy(&a);
}

RecursiveLock::~RecursiveLock() { pthread_mutex_destroy(&mutex_); }

void RecursiveLock::Lock() {
  pthread_t self = pthread_self();
  if (pthread_equal(owner_.load(std::memory_order_relaxed), self)) {
    depth_++;
    return;
  }
  pthread_mutex_lock(&mutex_);
  owner_.store(self, std::memory_order_relaxed);
  depth_ = 1;
}

void RecursiveLock::Unlock() {
  if (--depth_ > 0) return;
  // Cleared before the mutex is released, so this thread's next Lock does not take the re-entrant
  // path.
  owner_.store(0, std::memory_order_relaxed);
  pthread_mutex_unlock(&mutex_);
}
