#include "platform/SerialPort.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/Clock.h"

namespace {
// How long Write may wait for room to finish bytes it has begun.
constexpr int kWriteCompletionMs = 200;
}  // namespace

SerialPort::~SerialPort() { Close(); }

std::string SerialPort::DeviceDir() {
  const char* dir = getenv("VEXO_DEV_DIR");
  return dir && *dir ? dir : "/dev";
}

SerialPort::OpenResult SerialPort::Open(const std::string& portName) {
  if (fd_ >= 0) return CannotOpen;
  // A name is one entry of the folder, never a way out of it.
  if (portName.empty() || portName.find('/') != std::string::npos || portName == "." || portName == "..")
    return CannotOpen;
  std::string path = DeviceDir() + "/" + portName;
  int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return CannotOpen;
  if (!isatty(fd)) {
    close(fd);
    return CannotOpen;
  }
  // A port serves one opener at a time, as a COM port does: a second reader
  // would take the first one's replies. The lock goes with the descriptor.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    return CannotOpen;
  }
  termios tio;
  if (tcgetattr(fd, &tio) != 0) {
    close(fd);
    return LineSettingsFailed;
  }
  cfmakeraw(&tio);
  cfsetispeed(&tio, B115200);
  cfsetospeed(&tio, B115200);
  tio.c_cflag &= ~(CSIZE | PARENB | CRTSCTS);
  tio.c_cflag |= CS8 | CSTOPB | CLOCAL | CREAD;
  tio.c_iflag &= ~(IXON | IXOFF | IXANY);
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  if (tcsetattr(fd, TCSANOW, &tio) != 0) {
    close(fd);
    return LineSettingsFailed;
  }
  // DTR and RTS stay low: opening raised them, and no handshake uses them.
  // A line without modem lines (a pseudo-terminal) refuses; that is fine.
  int modemLines = TIOCM_DTR | TIOCM_RTS;
  ioctl(fd, TIOCMBIC, &modemLines);
  int wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  int directWake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  int ep = epoll_create1(EPOLL_CLOEXEC);
  epoll_event lineEvent = {};
  lineEvent.events = EPOLLIN;
  lineEvent.data.fd = fd;
  epoll_event wakeEvent = {};
  wakeEvent.events = EPOLLIN;
  wakeEvent.data.fd = wake;
  if (wake < 0 || directWake < 0 || ep < 0 || epoll_ctl(ep, EPOLL_CTL_ADD, fd, &lineEvent) != 0 ||
      epoll_ctl(ep, EPOLL_CTL_ADD, wake, &wakeEvent) != 0) {
    for (int d : {wake, directWake, ep})
      if (d >= 0) close(d);
    close(fd);
    return CannotOpen;
  }
  // The other reader's set: the line and its own wake-up, for good.
  int directEp = epoll_create1(EPOLL_CLOEXEC);
  epoll_event directWakeEvent = {};
  directWakeEvent.events = EPOLLIN;
  directWakeEvent.data.fd = directWake;
  if (directEp < 0 || epoll_ctl(directEp, EPOLL_CTL_ADD, fd, &lineEvent) != 0 ||
      epoll_ctl(directEp, EPOLL_CTL_ADD, directWake, &directWakeEvent) != 0) {
    for (int d : {wake, directWake, ep, directEp})
      if (d >= 0) close(d);
    close(fd);
    return CannotOpen;
  }
  fd_ = fd;
  wakeFd_ = wake;
  directWakeFd_ = directWake;
  epollFd_ = ep;
  directEpollFd_ = directEp;
  return Opened;
}

bool SerialPort::Close() {
  bool ok = true;
  if (fd_ >= 0) {
    ok = close(fd_) == 0;
    fd_ = -1;
  }
  for (int* d : {&wakeFd_, &directWakeFd_, &epollFd_, &directEpollFd_}) {
    if (*d >= 0) close(*d);
    *d = -1;
  }
  return ok;
}

SerialPort::WaitResult SerialPort::WaitReadable(int timeoutMs) {
  if (fd_ < 0) return Failed;
  epoll_event events[2];
  int64_t start = Clock::NowMs();
  int n = epoll_wait(epollFd_, events, 2, timeoutMs);
  if (n < 0) return errno == EINTR ? TimedOut : Failed;
  uint32_t line = 0;
  for (int i = 0; i < n; i++) {
    if (events[i].data.fd == wakeFd_) {
      uint64_t count;
      ssize_t r = read(wakeFd_, &count, sizeof count);
      (void)r;
      return Woken;
    }
    line = events[i].events;
  }
  if (line & EPOLLIN) return Readable;
  if (line & (EPOLLHUP | EPOLLERR)) {
    // A hung-up line stays "ready" for ever: wait out the time-out on the
    // wake-up alone, so the reader neither spins nor misses a stop.
    int left = int(timeoutMs - (Clock::NowMs() - start));
    if (left > 0 && WaitWake(left)) return Woken;
    return Failed;
  }
  return TimedOut;
}

int SerialPort::Read(void* out, size_t room) {
  if (fd_ < 0) return -1;
  if (room == 0) return 0;
  ssize_t n = read(fd_, out, room);
  if (n >= 0) return int(n);
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
  return -1;
}

size_t SerialPort::Write(const void* data, size_t len) {
  if (fd_ < 0) return 0;
  const uint8_t* p = static_cast<const uint8_t*>(data);
  size_t done = 0;
  int64_t deadline = -1;
  while (done < len) {
    ssize_t n = write(fd_, p + done, len - done);
    if (n > 0) {
      done += size_t(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) break;
    // The queue is full. Nothing taken yet: report it at once. Part of the
    // bytes taken: give the rest a short while, so no half frame is left.
    if (done == 0) break;
    int64_t now = Clock::NowMs();
    if (deadline < 0) deadline = now + kWriteCompletionMs;
    if (now >= deadline) break;
    pollfd w = {fd_, POLLOUT, 0};
    if (poll(&w, 1, int(deadline - now)) <= 0) break;
  }
  return done;
}

bool SerialPort::WaitWake(int timeoutMs) {
  if (wakeFd_ < 0) return false;
  pollfd w = {wakeFd_, POLLIN, 0};
  if (poll(&w, 1, timeoutMs) > 0 && (w.revents & POLLIN)) {
    uint64_t count;
    ssize_t r = read(wakeFd_, &count, sizeof count);
    (void)r;
    return true;
  }
  return false;
}

void SerialPort::Wake() {
  if (wakeFd_ < 0) return;
  uint64_t one = 1;
  ssize_t r = write(wakeFd_, &one, sizeof one);
  (void)r;
}

void SerialPort::SuspendReceiver() {
  if (epollFd_ >= 0) epoll_ctl(epollFd_, EPOLL_CTL_DEL, fd_, nullptr);
}

void SerialPort::ResumeReceiver() {
  if (epollFd_ < 0) return;
  epoll_event e = {};
  e.events = EPOLLIN;
  e.data.fd = fd_;
  epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd_, &e);
}

SerialPort::WaitResult SerialPort::WaitReadableDirect(int timeoutMs) {
  if (fd_ < 0) return Failed;
  epoll_event events[2];
  int n = epoll_wait(directEpollFd_, events, 2, timeoutMs);
  if (n < 0) return errno == EINTR ? TimedOut : Failed;
  uint32_t line = 0;
  for (int i = 0; i < n; i++) {
    if (events[i].data.fd == directWakeFd_) {
      uint64_t count;
      ssize_t r = read(directWakeFd_, &count, sizeof count);
      (void)r;
      return Woken;
    }
    line = events[i].events;
  }
  if (line & EPOLLIN) return Readable;
  if (line & (EPOLLHUP | EPOLLERR)) return Failed;
  return TimedOut;
}

void SerialPort::WakeDirect() {
  if (directWakeFd_ < 0) return;
  uint64_t one = 1;
  ssize_t r = write(directWakeFd_, &one, sizeof one);
  (void)r;
}

bool SerialPort::InputQueued() {
  if (fd_ < 0) return false;
  pollfd p = {fd_, POLLIN, 0};
  return poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
}
