// PortEthernet::ParseMessage and the relayed-frame decoder (UnpackCANFrame)
// on arbitrary messages, with a dump file open.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/Datagram.h"
#include "core/CANPacket.h"
#include "core/ReplyLength.h"
#include "transport/ethernet/AddressRecord.h"
#include "transport/ethernet/PortEthernet.h"
#include "transport/ethernet/SPSSocket.h"

namespace {
PortEthernet* TheLink() {
  static SPSSocket* socket = new SPSSocket();
  static AddressRecord record("10.0.0.1", socket);
  static PortEthernet* port = [] {
    auto* p = new PortEthernet(&record, 0, "fuzz");
    p->StartDump("/dev/null");
    return p;
  }();
  return port;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 128) return 0;  // the socket never delivers longer messages
  // An exact-size copy, so that any read past the message is caught.
  std::vector<uint8_t> msg(data, data + size);
  int len = int(size);
  Datagram d;
  bool parsed = TheLink()->ParseMessage(msg.data(), &len, &d);
  if (len != 0) __builtin_trap();
  if (d.rawLength < 0 || d.rawLength > int(sizeof d.raw)) __builtin_trap();
  // Only a reply of a length its type allows, or a relayed frame exactly as
  // long as its length byte says, comes out.
  if (parsed) {
    bool reply = size >= 3 && msg[0] == 0x15 && ReplyLengthFits(msg[1], int(size) - 3);
    bool relayed = size >= 7 && msg[0] == 0x17 && msg[5] <= 8 && size == 7u + msg[5];
    if (!reply && !relayed) __builtin_trap();
    if (d.rawLength != int(size)) __builtin_trap();
  }
  if (size > 0) {
    CANPacket p{};
    TheLink()->DecodeCANFrame(reinterpret_cast<const char*>(msg.data()), int(size), &p);
    if (p.len > 8) __builtin_trap();
    // The gateway hands the Datagram's raw bytes on, as it does.
    CANPacket q{};
    TheLink()->DecodeCANFrame(reinterpret_cast<const char*>(d.raw), d.rawLength, &q);
  }
  return 0;
}
