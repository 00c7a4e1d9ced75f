// A relayed CAN frame of any bytes and any stated length through the
// serial link's CAN-frame decoder; then an encode and decode round trip.
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/CANPacket.h"
#include "transport/serial/PortUSB.h"
#include "transport/serial/SerialFrame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static PortUSB port(0, "ttyFUZZ");
  if (size == 0) return 0;
  // The stated length may fall short of the bytes, never beyond them: the
  // decoder is given a buffer of exactly size bytes.
  int len = int(size) - int(data[0] % 4);
  std::vector<char> in(data, data + size);
  struct {
    CANPacket p;
    uint8_t guard[16];
  } g;
  memset(&g, 0x5C, sizeof g);
  port.DecodeCANFrame(in.data() + 0, len, &g.p);
  if (g.p.len > 8) __builtin_trap();
  for (uint8_t x : g.guard)
    if (x != 0x5C) __builtin_trap();

  // Whatever was decoded encodes into at most 23 bytes and decodes back.
  char frame[SerialFrame::MaxCANFrame];
  int n = 0;
  int function = int(g.p.id >> 27) & 0x1F;
  int node = int(g.p.id >> 21) & 7;
  port.EncodeCANFrame(frame, function, node, reinterpret_cast<const char*>(g.p.data), g.p.len, &n);
  if (n > SerialFrame::MaxCANFrame) __builtin_trap();
  CANPacket back{};
  port.DecodeCANFrame(frame, n, &back);
  if (back.len != g.p.len || memcmp(back.data, g.p.data, g.p.len) != 0) __builtin_trap();
  if (back.id != (uint32_t((function << 6) | node) << 21)) __builtin_trap();
  return 0;
}
