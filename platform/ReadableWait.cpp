#include "platform/ReadableWait.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

// Pairs the waited descriptor with a non-blocking eventfd in one poll, so Wake from another thread
// ends the wait; the counter persists until it is read.
ReadableWait::ReadableWait() : wakeFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

ReadableWait::~ReadableWait() {
  if (wakeFd_ >= 0) close(wakeFd_);
}

bool ReadableWait::Wait(int fd, int timeoutMs) {
  pollfd p[2] = {{fd, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
  int n = poll(p, wakeFd_ >= 0 ? 2 : 1, timeoutMs);
  if (n <= 0) return false;
  if (wakeFd_ >= 0 && (p[1].revents & POLLIN)) {
    uint64_t count;
    (void)!read(wakeFd_, &count, sizeof count);
    return false;
  }
  return (p[0].revents & POLLIN) != 0;
}

void ReadableWait::Wake() {
  uint64_t one = 1;
  if (wakeFd_ >= 0) (void)!write(wakeFd_, &one, sizeof one);
}
