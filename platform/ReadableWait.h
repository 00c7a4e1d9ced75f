#pragma once

// Waits until a descriptor (a capture handle's selectable descriptor) is
// readable, or until another thread calls Wake, or a time-out.
//
// Threads: one thread waits; any thread may Wake. A Wake that comes before
// the wait is not lost: the next Wait returns at once.
class ReadableWait {
 public:
  ReadableWait();
  ~ReadableWait();
  ReadableWait(const ReadableWait&) = delete;
  ReadableWait& operator=(const ReadableWait&) = delete;
  // true when fd is readable; false on a wake-up, a time-out or an error.
  bool Wait(int fd, int timeoutMs);
  void Wake();

 private:
  int wakeFd_ = -1;
};
