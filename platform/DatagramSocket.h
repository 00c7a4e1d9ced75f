#pragma once
#include <cstddef>
#include <cstdint>

// One UDP socket over IPv4, for broadcasts and their answers.
//
// Threads: one thread receives while another sends; any thread may call
// Shutdown, which wakes a Receive in progress. The owner destroys it
// (closing the descriptor) when no other call can run.
class DatagramSocket {
 public:
  DatagramSocket() = default;
  ~DatagramSocket();
  DatagramSocket(const DatagramSocket&) = delete;
  DatagramSocket& operator=(const DatagramSocket&) = delete;

  // Makes the socket: 0, or the error number.
  int Create();
  bool IsOpen() const { return fd_ >= 0; }
  // Takes datagrams to port on every local address: true when bound.
  bool Bind(int port);
  // Allows sending to broadcast addresses: true when allowed.
  bool EnableBroadcast();
  // Bytes sent to address (host byte order) and port, or -1.
  long SendTo(uint32_t address, int port, const void* data, size_t len);
  // One datagram, cut to room: its length (at most room), or -1 on an
  // error. 0 for an empty datagram or after Shutdown.
  long Receive(void* buf, size_t room);
  // Wakes a waiting Receive, which then returns 0.
  void Shutdown();
  // The error number of the calling thread's last failed call.
  static int LastError();

 private:
  int fd_ = -1;
};
