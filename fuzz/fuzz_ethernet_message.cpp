// PortEthernet::ParseMessage and the relayed-frame decoder (UnpackCANFrame)
// on arbitrary messages, with a dump file open.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/Datagram.h"
#include "core/CANPacket.h"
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
  if (parsed != (size > 0) || len != 0) __builtin_trap();
  if (d.rawLength < 0 || d.rawLength > int(sizeof d.raw)) __builtin_trap();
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
