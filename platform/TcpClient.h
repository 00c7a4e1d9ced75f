#pragma once
#include <cstddef>

#include "platform/ReceiverWait.h"

// One TCP client socket over IPv4. Every call that can wait on the peer is
// bounded: Connect by its time-out, Send by the send time-out given to
// Configure; Receive waits until data, the peer's end or Shutdown.
//
// Threads: one thread connects, then one thread at a time receives while
// others send (the caller keeps messages whole with a lock of its own); any
// thread may call Shutdown, which wakes a Connect or a wait in progress. The
// receive thread waits in WaitReadable; another thread may take the
// receiving over for a while (SuspendReceiver, then WaitReadableDirect and
// ReceiveNow, then ResumeReceiver) without waking it, the caller making sure
// the two never receive at once. The owner destroys it (closing the
// descriptors) when no other call can run.
class TcpClient {
 public:
  TcpClient() = default;
  ~TcpClient();
  TcpClient(const TcpClient&) = delete;
  TcpClient& operator=(const TcpClient&) = delete;

  // Makes the socket: 0, or the error number.
  int Create();
  // Connects to ipText (dotted text) and port, giving up after timeoutMs:
  // 0, or the error number.
  int Connect(const char* ipText, int port, int timeoutMs);
  // No delay for small messages; a send that cannot go out within
  // sendTimeoutMs fails.
  void Configure(int sendTimeoutMs);
  // Bytes sent, or -1 (LastError tells why). A closed peer fails the send
  // and raises no signal.
  long Send(const void* data, size_t len, int flags);
  // Bytes received; 0 when the peer closed or Shutdown ran; -1 on an error.
  long Receive(void* buf, size_t room);
  // Ends both directions; a waiting Connect, Receive or wait returns.
  void Shutdown();
  // The error number of the calling thread's last failed call.
  static int LastError();

  enum WaitResult { Readable, TimedOut, Woken, Failed };
  // The receive thread's wait: bytes (or the peer's end) or Wake, at most
  // timeoutMs (negative: no limit).
  WaitResult WaitReadable(int timeoutMs);
  void Wake();
  // Received bytes no longer end WaitReadable until ResumeReceiver.
  void SuspendReceiver();
  void ResumeReceiver();
  // The other reader's wait: bytes (or the peer's end) or WakeDirect.
  WaitResult WaitReadableDirect(int timeoutMs);
  void WakeDirect();
  // Without waiting: bytes received; 0 when the peer closed or Shutdown
  // ran; -1 on an error; *nothing set (and -1) when nothing was queued.
  long ReceiveNow(void* buf, size_t room, bool* nothing);
  // true when bytes (or the peer's end) are queued now.
  bool InputQueued();

 private:
  int fd_ = -1;
  ReceiverWait waits_;
};
