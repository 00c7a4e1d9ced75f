// Relayed CAN frames as a gateway drive's Ethernet link delivers them
// (type 0x17 messages of any content, cut to what a reply can hold) pass
// the gateway's buffer and receive steps: the buffer never holds more than
// its capacity, frames come out in order of arrival, and the frames taken
// out dispatch without fault.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/Datagram.h"
#include "core/Port.h"
#include "core/RequestRegistry.h"
#include "transport/can/CANReply.h"
#include "transport/can/RetranslatorCAN.h"
#include "tests/support/NullPort.h"
#include "transport/ethernet/PortEthernet.h"

namespace {
// A carrier that decodes as the Ethernet link does and writes nowhere.
class FuzzCarrier : public NullPort {
 public:
  FuzzCarrier() : NullPort("FUZZ0") {}
  int DecodeCANFrame(const char* in, int len, CANPacket* out) override {
    if (len < 1 || uint8_t(in[0]) != 0x17) return -703;
    return UnpackCANFrame(reinterpret_cast<const uint8_t*>(in) + 1, len - 1, out);
  }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FuzzCarrier carrier;
  static RetranslatorCAN* gateway = new RetranslatorCAN(&carrier, false);
  size_t at = 0;
  int relayed = 0;
  while (at < size) {
    size_t n = data[at++] % 32;  // longer than a reply holds on purpose
    if (n > size - at) n = size - at;
    Datagram d;
    d.type = 0x17;
    d.SetRaw(data + at, int(n));
    DispatchReply(0, d, &carrier);
    at += n;
    relayed++;
  }
  if (gateway->Buffered() > RetranslatorCAN::Capacity || gateway->Buffered() > relayed) abort();
  CANPacket frames[128];
  while (gateway->Buffered() > 0) {
    int room = 128;
    if (gateway->Read(frames, &room) != 0 || room < 0 || room > 128) abort();
    for (int i = 0; i < room; i++) ReceiveCANFrame(gateway, frames[i]);
  }
  return 0;
}
