/*
 * Wraps one IPv4 UDP descriptor with POSIX calls: Create must run first, the other calls act on
 * the descriptor it made, and only the destructor closes it.
 */
#include "platform/DatagramSocket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

DatagramSocket::~DatagramSocket() {
  if (fd_ >= 0) close(fd_);
}

int DatagramSocket::LastError() { return errno; }

int DatagramSocket::Create() {
  fd_ = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  // On failure the descriptor stays negative, so IsOpen stays false.
  return fd_ < 0 ? errno : 0;
}

bool DatagramSocket::Bind(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(uint16_t(port));
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  return bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

bool DatagramSocket::EnableBroadcast() {
  int one = 1;
  return setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &one, sizeof one) == 0;
}

long DatagramSocket::SendTo(uint32_t address, int port, const void* data, size_t len) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(uint16_t(port));
  to.sin_addr.s_addr = htonl(address);
  return long(sendto(fd_, data, len, 0, reinterpret_cast<sockaddr*>(&to), sizeof to));
}

long DatagramSocket::Receive(void* buf, size_t room) {
  ssize_t got;
  do {
    got = recv(fd_, buf, room, 0);
  } while (got < 0 && errno == EINTR);
  return long(got);
}

void DatagramSocket::Shutdown() {
  // This wakes a blocked recv, which returns 0; the descriptor stays open until destruction.
  if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
}
