#include "platform/SerialPort.h"

#include <fcntl.h>
#include <poll.h>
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
  // A port opened again starts with an empty line, as a freshly opened COM
  // port does: bytes that came while it was closed (a reply to a read that
  // gave up) would be taken for the answer to the next read.
  tcflush(fd, TCIFLUSH);
  // DTR and RTS stay low: opening raised them, and no handshake uses them.
  // A line without modem lines (a pseudo-terminal) refuses; that is fine.
  int modemLines = TIOCM_DTR | TIOCM_RTS;
  ioctl(fd, TIOCMBIC, &modemLines);
  if (!waits_.Attach(fd)) {
    close(fd);
    return CannotOpen;
  }
  fd_ = fd;
  return Opened;
}

bool SerialPort::Close() {
  bool ok = true;
  if (fd_ >= 0) {
    ok = close(fd_) == 0;
    fd_ = -1;
  }
  waits_.Release();
  return ok;
}

namespace {
// A hung-up or broken line fails the wait.
SerialPort::WaitResult Mapped(ReceiverWait::Result r) {
  switch (r) {
    case ReceiverWait::Readable:
      return SerialPort::Readable;
    case ReceiverWait::Woken:
      return SerialPort::Woken;
    case ReceiverWait::TimedOut:
      return SerialPort::TimedOut;
    default:
      return SerialPort::Failed;
  }
}
}  // namespace

SerialPort::WaitResult SerialPort::WaitReadable(int timeoutMs) {
  if (fd_ < 0) return Failed;
  int64_t start = Clock::NowMs();
  ReceiverWait::Result r = waits_.Wait(timeoutMs);
  if (r == ReceiverWait::HungUp) {
    // A hung-up line stays "ready" for ever: wait out the time-out on the
    // wake-up alone, so the reader neither spins nor misses a stop.
    int left = int(timeoutMs - (Clock::NowMs() - start));
    if (left > 0 && WaitWake(left)) return Woken;
  }
  return Mapped(r);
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

bool SerialPort::WaitWake(int timeoutMs) { return waits_.WaitWake(timeoutMs); }

void SerialPort::Wake() { waits_.Wake(); }

SerialPort::WaitResult SerialPort::WaitReadableDirect(int timeoutMs) {
  return fd_ < 0 ? Failed : Mapped(waits_.WaitDirect(timeoutMs));
}
