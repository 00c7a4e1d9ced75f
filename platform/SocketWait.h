#pragma once

// Waiting for a descriptor to become readable, with a bound. An interrupted
// wait resumes with the time that is left.
class SocketWait {
 public:
  enum Result { Ready, TimedOut, Failed };
  static Result Readable(int fd, int timeoutMs);
};
