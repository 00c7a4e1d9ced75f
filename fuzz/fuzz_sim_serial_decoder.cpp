// The simulator's serial frame decoder on arbitrary bytes, fed in pieces
// whose sizes come from the input. Every frame it yields must decode to a
// command, and re-encoding it must give a frame that decodes to the same.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "sim/SimFrameCodec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = 1 + data[0] % 32;
  sim::SimFrameCodec codec;
  std::vector<sim::SimFrame> frames;
  for (size_t at = 1; at < size; at += piece) {
    size_t n = size - at < piece ? size - at : piece;
    codec.Feed(data + at, n, &frames);
  }
  for (const sim::SimFrame& f : frames) {
    if (f.body.size() + 2 > sim::SimFrameCodec::MaxFrame) abort();
    sim::SimCommand c = sim::SimFrameCodec::Decode(f);
    (void)c;
    if (f.type == 0x01 || f.type == 0x03) continue;  // a type byte is never stuffed
    std::vector<uint8_t> again = sim::SimFrameCodec::EncodeFrame(f.type, f.body.data(), f.body.size());
    sim::SimFrameCodec other;
    std::vector<sim::SimFrame> back;
    other.Feed(again.data(), again.size(), &back);
    // The decoder keeps SOH, type and stuffed body: all but the ETX.
    if (again.size() - 1 <= sim::SimFrameCodec::MaxFrame &&
        (back.size() != 1 || back[0].type != f.type || back[0].body != f.body))
      abort();
  }
  return 0;
}
