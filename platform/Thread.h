#pragma once
#include <functional>
#include <pthread.h>

// A joinable thread. Stopping is cooperative: the body watches a flag of its
// owner; Join waits for it. Priority changes are best effort (ignored where
// the OS refuses them).
// Start and Join are called by the owner's thread; the body runs on its own.
class Thread {
 public:
  enum Priority { Normal, AboveNormal };
  Thread() = default;
  ~Thread();
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // false when a thread is already running or could not be created.
  bool Start(std::function<void()> body, Priority priority = Normal);
  // Waits for the body to return; no-op when not started or when called on
  // the thread itself (then the thread is detached and ends on its own).
  void Join();
  bool Running() const { return started_; }
  bool IsCurrent() const;
  // Lets another thread that waits for this processor run.
  static void Yield();

 private:
  static void* Trampoline(void* arg);
  std::function<void()> body_;
  Priority priority_ = Normal;
  pthread_t handle_{};
  bool started_ = false;
};
