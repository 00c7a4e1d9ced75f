#include "transport/ethernet/UDPSocket.h"

#include <cstdio>

#include "platform/DatagramSocket.h"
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
  if (int err = answers_.Create()) {
    printf("Can't create udp socket. Error code = %d", err);
    return;
  }
  if (!answers_.Bind(AnswerPort)) return;
  listening_ = receiveThread_.Start([this] { ReceiveThread(); });
}

UDPSocket::~UDPSocket() {
  stopTimer_.Set();
  // Wakes the pending receive, which then ends the receive thread.
  answers_.Shutdown();
  receiveThread_.Join();
  timerThread_.Join();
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
    DatagramSocket s;
    if (int err = s.Create()) {
      printf("Can't create udp socket. Error code = %d", err);
      return -1;
    }
    if (!s.EnableBroadcast()) printf("Can't set  SO_BROADCAST in func UDPSocket::SendBroadcastRequest\n");
    uint32_t to = NetworkAdapters::DirectedBroadcast(net.address, net.netmask);
    if (s.SendTo(to, RequestPort, frame, size_t(n)) < 0)
      printf("Can't send message in func UDPSocket::SendBroadcastRequest. ErrNo=%d\n", DatagramSocket::LastError());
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
    long got = answers_.Receive(buf, sizeof buf);
    if (got < 0) {
      char text[128];
      FormatError(text, DatagramSocket::LastError());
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
