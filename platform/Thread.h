#pragma once
#include <functional>
#include <pthread.h>

// A joinable thread. Stopping is cooperative: the body watches a flag of its
// owner; Join waits for it. Priority changes are best effort (ignored where
// the OS refuses them).
// Start and Join are called by the owner's thread; the body runs on its own.
//
// No thread of the library is ever detached: one that is "joined" from
// itself (an owner closed from inside its own callback) is handed to a
// process-wide list of orphans, which a later Start reaps once they have
// ended and JoinOrphans (the library's unload) joins. A thread whose body
// can never be made to return (Abandon) keeps the library's code loaded
// instead. The list has its own lock, never held while joining.
class Thread {
 public:
  enum Priority { Normal, AboveNormal };
  Thread() = default;
  ~Thread();
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // false when a thread is already running or could not be created.
  bool Start(std::function<void()> body, Priority priority = Normal);
  // Waits for the body to return; no-op when not started. Called on the
  // thread itself it cannot wait: the thread becomes an orphan, joined later.
  void Join();
  // Waits at most timeoutMs for the body to return, then joins; false (the
  // thread still owned and running) when it did not return in time.
  bool JoinWithin(int timeoutMs);
  // Gives up a thread whose body will not return (stuck in a call that
  // never ends): it is no longer joined, and the module holding this code
  // stays loaded until the process ends, so nothing is unmapped under it.
  void Abandon();
  bool Running() const { return started_; }
  bool IsCurrent() const;
  // Lets another thread that waits for this processor run.
  static void Yield();

  // Joins every orphan (their bodies are returning on their own).
  static void JoinOrphans();
  // Threads started by this class whose body has not returned yet, orphans
  // included, abandoned ones not.
  static int Alive();

 private:
  static void* Trampoline(void* arg);
  struct Shared;
  std::function<void()> body_;
  Priority priority_ = Normal;
  pthread_t handle_{};
  bool started_ = false;
  // The end of the body, shared with the trampoline (which may outlive this
  // object when the thread became an orphan).
  Shared* shared_ = nullptr;
};
