#pragma once

#include <cstdint>

// The waits on one received descriptor (a line, a socket) shared by two
// readers that take turns: the link's receive thread, and another thread
// that takes the reading over for a while without waking it. Each has a
// wait set of its own with its own wake-up; Suspend disarms the descriptor
// in the receive thread's set, Resume arms it again (bytes already queued
// then end its wait at once).
//
// Threads: one thread waits in Wait, one in WaitDirect; any thread may call
// the wake-ups, Suspend and Resume. The owner calls Attach and Release when
// no wait runs.
class ReceiverWait {
 public:
  enum Result { Readable, TimedOut, Woken, HungUp, Failed };

  ReceiverWait() = default;
  ~ReceiverWait() { Release(); }
  ReceiverWait(const ReceiverWait&) = delete;
  ReceiverWait& operator=(const ReceiverWait&) = delete;

  // false when the sets could not be made (nothing is kept then).
  bool Attach(int fd);
  // Closes the sets and wake-ups, never fd.
  void Release();

  // The receive thread's wait, at most timeoutMs (negative: no limit).
  Result Wait(int timeoutMs);
  void Wake();
  // Waits at most timeoutMs for Wake alone; true when it came.
  bool WaitWake(int timeoutMs);
  void Suspend();
  void Resume();
  // The other reader's wait.
  Result WaitDirect(int timeoutMs);
  void WakeDirect();
  // true when input (or the peer's end) is queued now.
  bool InputQueued();

 private:
  static Result WaitOn(int set, int wake, int timeoutMs);
  void Arm(uint32_t events);
  int fd_ = -1;
  int wake_ = -1;
  int directWake_ = -1;
  int set_ = -1;
  int directSet_ = -1;
};
