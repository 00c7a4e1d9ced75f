#pragma once
#include <cstddef>

// One TCP client socket over IPv4. Every call that can wait on the peer is
// bounded: Connect by its time-out, Send by the send time-out given to
// Configure; Receive waits until data, the peer's end or Shutdown.
//
// Threads: one thread connects, then one thread receives while others send
// (the caller keeps messages whole with a lock of its own); any thread may
// call Shutdown, which wakes a Connect or Receive in progress. The owner
// destroys it (closing the descriptor) when no other call can run.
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
  // Ends both directions; a waiting Connect or Receive returns.
  void Shutdown();
  // The error number of the calling thread's last failed call.
  static int LastError();

 private:
  int fd_ = -1;
};
