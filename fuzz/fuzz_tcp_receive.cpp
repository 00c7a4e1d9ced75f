// Bytes from a TCP connection, delivered in receives of varying size,
// through the TCP link's own receive path (its decode step, fed from a byte
// source instead of the connection) into PortEthernet and the request
// registry: every reply that reaches a handler fits its type (a reply of a
// length its type allows, or a relayed CAN frame exactly as long as its
// length byte says).
#include <cstdint>
#include <cstring>

#include "core/ReplyLength.h"
#include "core/Request.h"
#include "core/RequestHandler.h"
#include "core/RequestRegistry.h"
#include "fuzz/PieceFeed.h"
#include "transport/ethernet/AddressRecord.h"
#include "transport/ethernet/PortEthernet.h"
#include "transport/ethernet/SPSSocket.h"

namespace {
// Checks what every reply of the port's slot brings.
class Check : public Requests::RequestHandler {
 public:
  void OnData(int slot, int address, double value, const unsigned char* raw, int rawLength) override {
    if (slot != 7) __builtin_trap();
    if (rawLength < 0 || rawLength > 23) __builtin_trap();
    if (rawLength > 0) {
      bool reply = rawLength >= 3 && raw[0] == 0x15 && ReplyLengthFits(raw[1], rawLength - 3);
      bool relayed = rawLength >= 7 && raw[0] == 0x17 && raw[5] <= 8 && rawLength == 7 + raw[5];
      if (!reply && !relayed) __builtin_trap();
    }
    if (address != -1 && (address < 0 || address > 0xFFFF)) __builtin_trap();
    if (!(value >= -2147483648.0 && value <= 2147483647.0)) __builtin_trap();
    taken++;
  }
  int taken = 0;
};

PortEthernet* TheLink(SPSSocket** socketOut) {
  static SPSSocket* socket = new SPSSocket();
  static AddressRecord record("10.0.0.1", socket);
  // Never opened (nothing is sent): the socket delivers to it as after
  // OpenPort.
  static PortEthernet* port = [] {
    auto* p = new PortEthernet(&record, 7, "fuzz");
    socket->SetConsumer(p);
    return p;
  }();
  *socketOut = socket;
  return port;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  SPSSocket* socket = nullptr;
  TheLink(&socket);
  static Check check;
  static Requests::Request* any = PendingRequests.Register(-1, -1, &check, 7);
  (void)any;
  PieceFeed feed{data, size, 0, 200};
  socket->ReceiveFrom(PieceFeed::Read, &feed);
  return 0;
}
