// CAN reply frames from a bus: arbitrary 16-byte records (any identifier
// word, length byte and flags) go through the identifier codec, the reply
// decoder and the receive steps of a CAN receive thread. Identifiers must
// round-trip, a decoded value must come only from the eight data bytes, and
// the dispatch must reach a waiting handler without touching anything else.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/Datagram.h"
#include "core/ReplyLength.h"
#include "core/RequestHandler.h"
#include "core/RequestRegistry.h"
#include "transport/can/CANId.h"
#include "transport/can/CANReply.h"
#include "fuzz/CatchAllSink.h"
#include "fuzz/FuzzChannel.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FuzzChannel channel;
  static CatchAllSink& sink = CatchAllSink::Registered();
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
    d.type = f.data[0];
    bool fits = DecodeCANReply(f, &d, nullptr);
    // Without a table a value is 16 bits: a longer frame is read at that width.
    bool holds = f.data[0] == 6 ? f.len >= 5 : ReplyLengthFits(f.data[0], f.len - 1);
    if (fits != (f.len >= 1 && f.len <= 8 && holds)) abort();
    if (fits && f.len == 1) {
      if (!d.shortReply || d.address != -1 || d.value != -1) abort();
    } else if (fits) {
      if (d.shortReply || d.address != f.data[1] * 256 + f.data[2]) abort();
      int16_t v16 = int16_t(uint16_t(f.data[3] | f.data[4] << 8));
      if (f.data[0] == 6 && d.value != v16) abort();
    }
    int before = sink.taken;
    bool dispatched = ReceiveCANFrame(&channel, f);
    bool isReply = a.function == 13 || a.function == 14;
    if (dispatched != (isReply && fits)) abort();
    if (dispatched && sink.taken != before + 1) abort();
  }
  return 0;
}
