#pragma once
// The drive side of the serial framing: SOH, type, stuffed body, ETX. Body
// bytes 0x01, 0x03 and 0x1A travel as 0x1A, byte + 0x40. Written for the
// simulator alone (it must not share the library's codec, or a fault in one
// would hide in both).
//
// Threads: a decoder belongs to one thread (the front end's serve thread);
// the encoders are pure functions.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "sim/DriveModel.h"

namespace sim {

// One frame as received: its type byte and its unstuffed body.
struct SimFrame {
  uint8_t type = 0;
  std::vector<uint8_t> body;
  // A stuffed pair that stands for no stuffed byte, an escape cut off by
  // ETX, or a frame longer than MaxFrame: line noise, not a frame.
  bool malformed = false;
};

// A command decoded from a frame's body (see Decode).
struct SimCommand {
  uint8_t cmd = 0;
  int address = 0;
  int32_t value = 0;
  bool bare = false;
};

class SimFrameCodec {
 public:
  // Longest frame (SOH to ETX) the decoder keeps; anything longer is noise.
  static constexpr size_t MaxFrame = 64;

  // Feeds received bytes; every complete frame is appended to `out`. Bytes
  // before an SOH are dropped; a new SOH restarts the frame. A frame that
  // grows beyond MaxFrame is appended once, marked malformed, and the rest
  // up to the next SOH is dropped.
  void Feed(const uint8_t* data, size_t len, std::vector<SimFrame>* out);
  void Reset();

  // Body -> command: no body is a bare command; two bytes an address; four an
  // address and a 16-bit value (sign-extended); six or more a 32-bit value.
  static SimCommand Decode(const SimFrame& f);

  // Reply -> frame bytes. `corrupt` replies get a garbled body (framing kept).
  static std::vector<uint8_t> EncodeReply(const Reply& r);
  // A frame of any type with the given body (stuffed).
  static std::vector<uint8_t> EncodeFrame(uint8_t type, const uint8_t* body, size_t len);
  static void PutStuffed(std::vector<uint8_t>* out, uint8_t b);

 private:
  std::vector<uint8_t> frame;  // raw bytes from SOH, not yet ended
  bool inFrame = false;
};

}  // namespace sim
