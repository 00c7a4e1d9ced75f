// CAN reply frames from a bus: arbitrary 16-byte records (any identifier
// word, length byte and flags) go through the identifier codec, the reply
// decoder and the receive steps of a CAN receive thread. Identifiers must
// round-trip, a decoded value must come only from the eight data bytes, and
// the dispatch must reach a waiting handler without touching anything else.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/Datagram.h"
#include "core/RequestHandler.h"
#include "core/RequestRegistry.h"
#include "transport/can/CANId.h"
#include "transport/can/CANReply.h"
#include "core/VDispatcherCAN.h"

namespace {
class NoChannel final : public VDispatcherCAN {
 public:
  int Send(int, const uint8_t*, int) override { return -703; }
  int Read(CANPacket*, int*) override { return -703; }
  int SendRaw(int, int, const uint8_t*, int) override { return -703; }
  void SetBitRate(int) override {}
  void GetName(char* out) override { strcpy(out, "FUZZ"); }
  void Open() override {}
  void Close() override {}
  void ModifyPriority() override {}
  void Reserved() override {}
  void GetDescription(char* out) override { strcpy(out, "fuzz"); }
};

class Sink : public Requests::RequestHandler {
 public:
  void OnData(int slot, int, double, const unsigned char*, int rawLength) override {
    if (slot != -1 || rawLength != 0) abort();
    taken++;
  }
  int taken = 0;
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static NoChannel channel;
  static Sink sink;
  static Requests::Request* request = PendingRequests.Register(-1, -1, &sink, -1);
  (void)request;
  for (size_t at = 0; at + sizeof(CANPacket) <= size; at += sizeof(CANPacket)) {
    CANPacket f;
    memcpy(&f, data + at, sizeof f);
    CANAddress a = DecodeCANId(&f.id);
    // Whatever was decoded encodes to a word that decodes to the same.
    bool standardFits = a.source <= 7 && a.destination <= 7 && a.function <= 0x1F;
    bool extendedFits = !(a.source <= 7 && a.destination <= 7);
    if (standardFits || extendedFits) {
      uint32_t w = EncodeCANId(a);
      CANAddress b = DecodeCANId(&w);
      if (b.source != a.source || b.destination != a.destination || b.function != a.function) abort();
    }
    Datagram d;
    DecodeCANReply(f, &d, nullptr);
    if (f.len == 1) {
      if (!d.shortReply || d.address != -1 || d.value != -1) abort();
    } else {
      if (d.shortReply || d.address != f.data[1] * 256 + f.data[2]) abort();
      if (d.value != int16_t(uint16_t(f.data[3] | f.data[4] << 8))) abort();
    }
    int before = sink.taken;
    bool dispatched = ReceiveCANFrame(&channel, f);
    bool isReply = a.function == 13 || a.function == 14;
    if (dispatched != isReply) abort();
    if (isReply && sink.taken != before + 1) abort();
  }
  return 0;
}
