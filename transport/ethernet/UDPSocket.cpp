#include "transport/ethernet/UDPSocket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/NetworkAdapters.h"

std::atomic<int> UDPAnswerCount{0};

int SetUDPAnswerCount(int count) {
  UDPAnswerCount = count;
  return count;
}

namespace {
constexpr uint8_t IdentifyRequest = 0x10;
constexpr uint8_t IdentifyAnswer = 0x11;
constexpr int AnswerLength = 6;
constexpr uint8_t GatewayType = 2;
}  // namespace

UDPSocket::UDPSocket() {
  sock = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (sock < 0) {
    printf("Can't create udp socket. Error code = %d", errno);
    return;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(AnswerPort);
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
  listening_ = receiveThread_.Start([this] { ReceiveThread(); });
}

UDPSocket::~UDPSocket() {
  stopTimer_.Set();
  // Wakes the pending receive, which then ends the receive thread.
  if (sock >= 0) shutdown(sock, SHUT_RDWR);
  receiveThread_.Join();
  timerThread_.Join();
  if (sock >= 0) close(sock);
}

int UDPSocket::StartDiscovery(Callback cb) {
  uint8_t idle = 0;
  if (!busy.compare_exchange_strong(idle, 1)) return -1;
  callback = cb;
  list.CloseAll();
  timerThread_.Join();  // the previous cycle's timer, already done
  if (!timerThread_.Start([this] { TimerThread(); })) {
    busy = 0;
    return -1;
  }
  return SendBroadcastRequest() == -1 ? -1 : 0;
}

int UDPSocket::SendBroadcastRequest() {
  const char body[2] = {char(IdentifyRequest), char(IdentifyRequest)};
  int n = 0;
  const char* frame = codec.Encode(body, sizeof body, &n);  // the same frame for every network
  for (const NetworkAdapters::Network& net : NetworkAdapters::BroadcastNetworks()) {
    int s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (s < 0) {
      printf("Can't create udp socket. Error code = %d", errno);
      return -1;
    }
    int one = 1;
    if (setsockopt(s, SOL_SOCKET, SO_BROADCAST, &one, sizeof one) != 0)
      printf("Can't set  SO_BROADCAST in func UDPSocket::SendBroadcastRequest\n");
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(RequestPort);
    to.sin_addr.s_addr = htonl(NetworkAdapters::DirectedBroadcast(net.address, net.netmask));
    if (sendto(s, frame, size_t(n), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0)
      printf("Can't send message in func UDPSocket::SendBroadcastRequest. ErrNo=%d\n", errno);
    close(s);
  }
  return 0;
}

void UDPSocket::FormatError(char* out, int code) {
  snprintf(out, 128, "Can't recv from remote udp socket. Error code = %d\n", code);
}

void UDPSocket::ReceiveThread() {
  uint8_t buf[ReceiveBuffer];
  for (;;) {
    // A longer datagram is cut to the buffer: its first 256 bytes count.
    ssize_t got = recv(sock, buf, sizeof buf, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      char text[128];
      FormatError(text, errno);
      printf("%s", text);
      return;
    }
    if (got == 0) {
      // Shut down by the destructor (a datagram is never empty here: an
      // empty one carries no message and is passed over).
      if (stopTimer_.Wait(0)) return;
      continue;
    }
    AddressRecord record;
    if (!DecodeAnswer(codec, buf, int(got), &record)) continue;
    list.Add(record);
  }
}

bool UDPSocket::DecodeAnswer(TransparentCodec& codec, const uint8_t* datagram, int length, AddressRecord* out) {
  if (length > ReceiveBuffer) length = ReceiveBuffer;
  int pos = 0, len = 0;
  const uint8_t* msg = codec.Decode(datagram, &pos, length, &len);
  // An answer too short to hold its address is passed over.
  if (!msg || len < AnswerLength || msg[0] != IdentifyAnswer) return false;
  uint32_t ip = uint32_t(msg[2]) | uint32_t(msg[3]) << 8 | uint32_t(msg[4]) << 16 | uint32_t(msg[5]) << 24;
  *out = AddressRecord(msg[1], ip);
  out->router = msg[1] == GatewayType ? 1 : 0;
  return true;
}

void UDPSocket::TimerThread() {
  // The destructor cuts the cycle short; the callback is then not called.
  if (stopTimer_.Wait(CycleMs)) return;
  Callback cb = callback.load();
  if (cb) cb(list.GetCount());
  busy = 0;
}
