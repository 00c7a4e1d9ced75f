/*
 * Wraps a non-blocking pseudo-terminal master: Open makes and unlocks it and keeps the slave's
 * path, Read and Write retry in short polls until a deadline, and the raw check reads the slave's
 * settings through the master.
 */
#include "platform/testing/PseudoTerminal.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "platform/Clock.h"

PseudoTerminal::~PseudoTerminal() { Close(); }

bool PseudoTerminal::Open() {
  // Reopening first drops any earlier master.
  Close();
  int m = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (m < 0) return false;
  char name[128];
  // The slave cannot be opened until grantpt and unlockpt succeed; on any failure the new master
  // is closed so nothing leaks.
  if (grantpt(m) != 0 || unlockpt(m) != 0 || ptsname_r(m, name, sizeof name) != 0) {
    close(m);
    return false;
  }
  fd_ = m;
  slave_ = name;
  return true;
}

void PseudoTerminal::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  slave_.clear();
}

std::string PseudoTerminal::SlaveName() const {
  // For /dev/pts/7 this gives 7; a path without a slash comes back whole.
  size_t slash = slave_.rfind('/');
  return slash == std::string::npos ? slave_ : slave_.substr(slash + 1);
}

bool PseudoTerminal::SlaveIsRaw() const {
  if (fd_ < 0) return false;
  termios tio;
  // On Linux the master reports the slave's settings.
  if (tcgetattr(fd_, &tio) != 0) return false;
  return !(tio.c_lflag & (ICANON | ECHO));
}

bool PseudoTerminal::WaitSlaveRaw(int timeoutMs) const {
  int64_t deadline = Clock::NowMs() + timeoutMs;
  while (!SlaveIsRaw()) {
    if (Clock::NowMs() >= deadline) return false;
    // Checked every 2 ms, as nothing signals the slave's change of mode.
    Clock::SleepMs(2);
  }
  return true;
}

int PseudoTerminal::Read(void* out, size_t room, int timeoutMs) {
  if (fd_ < 0) return -1;
  int64_t deadline = Clock::NowMs() + timeoutMs;
  for (;;) {
    ssize_t n = read(fd_, out, room);
    if (n > 0) return int(n);
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != EIO) return -1;
    // EIO: no slave is open at the moment; keep waiting for one.
    int64_t left = deadline - Clock::NowMs();
    if (left <= 0) return 0;
    pollfd p = {fd_, POLLIN, 0};
    // Waits in slices of at most 20 ms, so a slave opened meanwhile (which ends EIO) is noticed;
    // with 35 ms left it waits 20, then 15.
    int r = poll(&p, 1, int(left > 20 ? 20 : left));
    if (r < 0 && errno != EINTR) return -1;
    if (r > 0 && !(p.revents & POLLIN)) Clock::SleepMs(1);  // hung up: no busy loop
  }
}

bool PseudoTerminal::Write(const void* data, size_t len) {
  if (fd_ < 0) return false;
  const uint8_t* p = static_cast<const uint8_t*>(data);
  size_t done = 0;
  // A fixed five-second bound, as Write takes no time-out.
  int64_t deadline = Clock::NowMs() + 5000;
  while (done < len) {
    ssize_t n = write(fd_, p + done, len - done);
    if (n > 0) {
      done += size_t(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
    if (Clock::NowMs() >= deadline) return false;
    pollfd w = {fd_, POLLOUT, 0};
    // The result does not matter: the loop retries the write either way.
    poll(&w, 1, 20);
  }
  return true;
}
