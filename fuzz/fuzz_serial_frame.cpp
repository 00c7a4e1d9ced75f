// Received serial bytes, cut into reads of varying size, through the frame
// extractor and the field decoders, as the receive thread takes them.
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/Datagram.h"
#include "transport/serial/SerialFrame.h"

using namespace SerialFrame;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // A small buffer makes the full-buffer case reachable.
  const int capacity = 64 + data[0] % 64;
  std::vector<uint8_t> buf(size_t(capacity) + 1);
  buf[size_t(capacity)] = 0xA5;  // guard byte
  int count = 0;
  size_t pos = 1;
  while (pos < size) {
    size_t chunk = 1 + data[pos] % 31;
    pos++;
    int room = ReceiveRoom(&count, capacity);
    if (chunk > size - pos) chunk = size - pos;
    if (chunk > size_t(room)) chunk = size_t(room);
    memcpy(buf.data() + count, data + pos, chunk);
    pos += chunk;
    count += int(chunk);
    Datagram d;
    while (ExtractFrame(buf.data(), &count, &d)) {
      if (d.rawLength < 0 || d.rawLength > int(sizeof d.raw)) __builtin_trap();
      if (count < 0 || count > capacity) __builtin_trap();
      int a = 0, v = 0;
      int len = d.rawLength ? d.rawLength : 3;
      FrameAddress(d.raw, len, &a);
      FrameValue(d.raw, len, &v);
      if (a < 0 || a > 0xFFFF) __builtin_trap();
    }
    if (count < 0 || count > capacity || buf[size_t(capacity)] != 0xA5) __builtin_trap();
  }
  // The field decoders on the raw input, bounded by its length.
  Datagram d;
  FrameType(data, int(size), &d);
  int a = 0, v = 0;
  FrameAddress(data, int(size), &a);
  FrameValue(data, int(size), &v);
  return 0;
}
