#include "platform/TcpClient.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace {
timeval Millis(int ms) { return timeval{ms / 1000, (ms % 1000) * 1000}; }
}  // namespace

TcpClient::~TcpClient() {
  waits_.Release();
  if (fd_ >= 0) close(fd_);
}

int TcpClient::LastError() { return errno; }

int TcpClient::Create() {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return errno;
  if (!waits_.Attach(fd_)) {
    int err = errno;
    close(fd_);
    fd_ = -1;
    return err ? err : EMFILE;
  }
  return 0;
}

int TcpClient::Connect(const char* ipText, int port, int timeoutMs) {
  // The send time-out bounds a blocking connect too: a peer that never
  // answers ends it, even when nobody shuts the socket down.
  timeval tv = Millis(timeoutMs);
  setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(uint16_t(port));
  addr.sin_addr.s_addr = inet_addr(ipText ? ipText : "");
  if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return 0;
  if (errno != EINTR) return errno;
  // A signal cut the wait short while the attempt goes on: connecting again
  // would only answer EALREADY at once. The rest of the time is waited for
  // here, and the attempt's own outcome taken.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return EINPROGRESS;  // as the bounded connect reports it
    pollfd p = {fd_, POLLOUT, 0};
    int n = poll(&p, 1, int(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EINPROGRESS;
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
    if (err != 0) return err;
    // Shut down meanwhile: writable without an error, yet not connected.
    sockaddr_in peer{};
    socklen_t peerLen = sizeof peer;
    return getpeername(fd_, reinterpret_cast<sockaddr*>(&peer), &peerLen) == 0 ? 0 : errno;
  }
}

void TcpClient::Configure(int sendTimeoutMs) {
  int one = 1;
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  timeval tv = Millis(sendTimeoutMs);
  setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

long TcpClient::Send(const void* data, size_t len, int flags) {
  return long(send(fd_, data, len, flags | MSG_NOSIGNAL));
}

long TcpClient::Receive(void* buf, size_t room) {
  ssize_t got;
  do {
    got = recv(fd_, buf, room, 0);
  } while (got < 0 && errno == EINTR);
  return long(got);
}

void TcpClient::Shutdown() {
  if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
  // A suspended receive thread no longer watches the socket.
  waits_.Wake();
  waits_.WakeDirect();
}

namespace {
TcpClient::WaitResult Mapped(ReceiverWait::Result r) {
  switch (r) {
    case ReceiverWait::Readable:
    case ReceiverWait::HungUp:  // the peer's end: a receive tells it
      return TcpClient::Readable;
    case ReceiverWait::Woken:
      return TcpClient::Woken;
    case ReceiverWait::TimedOut:
      return TcpClient::TimedOut;
    default:
      return TcpClient::Failed;
  }
}
}  // namespace

TcpClient::WaitResult TcpClient::WaitReadable(int timeoutMs) { return Mapped(waits_.Wait(timeoutMs)); }
void TcpClient::Wake() { waits_.Wake(); }
void TcpClient::SuspendReceiver() { waits_.Suspend(); }
void TcpClient::ResumeReceiver() { waits_.Resume(); }
TcpClient::WaitResult TcpClient::WaitReadableDirect(int timeoutMs) { return Mapped(waits_.WaitDirect(timeoutMs)); }
void TcpClient::WakeDirect() { waits_.WakeDirect(); }
bool TcpClient::InputQueued() { return waits_.InputQueued(); }

long TcpClient::ReceiveNow(void* buf, size_t room, bool* nothing) {
  *nothing = false;
  ssize_t got;
  do {
    got = recv(fd_, buf, room, MSG_DONTWAIT);
  } while (got < 0 && errno == EINTR);
  if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) *nothing = true;
  return long(got);
}
