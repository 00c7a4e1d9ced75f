#include "platform/ReceiverWait.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>
#include <cstdint>

namespace {
bool Add(int set, int fd) {
  epoll_event e = {};
  e.events = EPOLLIN;
  e.data.fd = fd;
  return epoll_ctl(set, EPOLL_CTL_ADD, fd, &e) == 0;
}
void Signal(int wake) {
  if (wake < 0) return;
  uint64_t one = 1;
  ssize_t r = write(wake, &one, sizeof one);
  (void)r;
}
}  // namespace

bool ReceiverWait::Attach(int fd) {
  Release();
  fd_ = fd;
  wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  directWake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  set_ = epoll_create1(EPOLL_CLOEXEC);
  directSet_ = epoll_create1(EPOLL_CLOEXEC);
  if (fd < 0 || wake_ < 0 || directWake_ < 0 || set_ < 0 || directSet_ < 0 || !Add(set_, fd) || !Add(set_, wake_) ||
      !Add(directSet_, fd) || !Add(directSet_, directWake_)) {
    Release();
    return false;
  }
  return true;
}

void ReceiverWait::Release() {
  for (int* d : {&wake_, &directWake_, &set_, &directSet_}) {
    if (*d >= 0) close(*d);
    *d = -1;
  }
  fd_ = -1;
}

ReceiverWait::Result ReceiverWait::WaitOn(int set, int wake, int timeoutMs) {
  if (set < 0) return Failed;
  epoll_event events[2];
  int n = epoll_wait(set, events, 2, timeoutMs);
  if (n < 0) return errno == EINTR ? TimedOut : Failed;
  uint32_t input = 0;
  for (int i = 0; i < n; i++) {
    if (events[i].data.fd == wake) {
      uint64_t count;
      ssize_t r = read(wake, &count, sizeof count);
      (void)r;
      return Woken;
    }
    input = events[i].events;
  }
  if (input & EPOLLIN) return Readable;
  if (input & (EPOLLHUP | EPOLLERR)) return HungUp;
  return TimedOut;
}

ReceiverWait::Result ReceiverWait::Wait(int timeoutMs) { return WaitOn(set_, wake_, timeoutMs); }
void ReceiverWait::Wake() { Signal(wake_); }

bool ReceiverWait::WaitWake(int timeoutMs) {
  if (wake_ < 0) return false;
  pollfd w = {wake_, POLLIN, 0};
  if (poll(&w, 1, timeoutMs) > 0 && (w.revents & POLLIN)) {
    uint64_t count;
    ssize_t r = read(wake_, &count, sizeof count);
    (void)r;
    return true;
  }
  return false;
}
ReceiverWait::Result ReceiverWait::WaitDirect(int timeoutMs) { return WaitOn(directSet_, directWake_, timeoutMs); }
void ReceiverWait::WakeDirect() { Signal(directWake_); }

// The descriptor stays in the set, disarmed, rather than being taken out
// and put back: about half the kernel's work per host read. Re-arming looks
// at the descriptor at once, so bytes already queued still end the receive
// thread's wait. A hang-up or error is always armed (epoll adds them) and
// may end a suspended wait: the receive thread then waits for its turn.
void ReceiverWait::Suspend() { Arm(0); }

void ReceiverWait::Resume() { Arm(EPOLLIN); }

void ReceiverWait::Arm(uint32_t events) {
  if (set_ < 0) return;
  epoll_event e = {};
  e.events = events;
  e.data.fd = fd_;
  epoll_ctl(set_, EPOLL_CTL_MOD, fd_, &e);
}

bool ReceiverWait::InputQueued() {
  if (fd_ < 0) return false;
  pollfd p = {fd_, POLLIN, 0};
  return poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
}
