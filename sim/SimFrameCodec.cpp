/*
 * Feed runs a small state machine: `inFrame` and `frame` hold the raw bytes since the last SOH.
 * Each ETX unstuffs them into a SimFrame, and a byte limit cuts off runaway frames. Decode turns a
 * frame body into a command, and the encoders build stuffed frames the same way in reverse.
 * Decoder state persists between Feed calls until an ETX, an SOH, an overflow or Reset.
 */
#include "sim/SimFrameCodec.h"

namespace sim {

namespace {
constexpr uint8_t SOH = 0x01, ETX = 0x03, ESC = 0x1A;
}

void SimFrameCodec::Reset() {
  frame.clear();
  inFrame = false;
}

void SimFrameCodec::Feed(const uint8_t* data, size_t len, std::vector<SimFrame>* out) {
  for (size_t i = 0; i < len; i++) {
    const uint8_t b = data[i];
    // A stuffed body never contains a bare SOH, so one always starts a new frame, even in the
    // middle of another.
    if (b == SOH) {
      frame.assign(1, SOH);
      inFrame = true;
      continue;
    }
    if (!inFrame) continue;
    if (b == ETX) {
      // frame holds SOH, type, stuffed body; a frame without type is noise.
      if (frame.size() >= 2) {
        SimFrame f;
        f.type = frame[1];
        for (size_t k = 2; k < frame.size(); k++) {
          if (frame[k] == ESC) {
            if (k + 1 >= frame.size()) {  // an escape cut off by ETX
              f.malformed = true;
              break;
            }
            // 0x1A 0x41 gives 0x01. 0x1A 0x50 gives 0x10, which is kept but marks the frame
            // malformed, since 0x10 never needs stuffing.
            const uint8_t x = uint8_t(frame[++k] - 0x40);
            if (x != SOH && x != ETX && x != ESC) f.malformed = true;
            f.body.push_back(x);
          } else {
            f.body.push_back(frame[k]);
          }
        }
        out->push_back(std::move(f));
      }
      Reset();
      continue;
    }
    // Checked before the byte is added, so `frame` never exceeds MaxFrame. Because Reset clears
    // `inFrame`, the overflowing frame is reported only once.
    if (frame.size() >= MaxFrame) {
      // Too long to be a frame: reported once, then the next SOH is awaited.
      SimFrame f;
      f.type = frame.size() > 1 ? frame[1] : 0;
      f.malformed = true;
      out->push_back(std::move(f));
      Reset();
      continue;
    }
    frame.push_back(b);
  }
}

SimCommand SimFrameCodec::Decode(const SimFrame& f) {
  SimCommand c;
  c.cmd = f.type;
  const auto& b = f.body;
  if (b.empty()) {
    c.bare = true;
    return c;
  }
  // Address high byte first: 0x12 0x34 gives 0x1234. A single byte gives b[0] << 8.
  c.address = b[0] << 8 | (b.size() > 1 ? b[1] : 0);
  if (b.size() >= 6) {
    // Values are little-endian: 0xFE 0xFF in a four-byte body gives -2. A five-byte body takes the
    // 16-bit branch.
    c.value = int32_t(uint32_t(b[2]) | uint32_t(b[3]) << 8 | uint32_t(b[4]) << 16 | uint32_t(b[5]) << 24);
  } else if (b.size() >= 4) {
    c.value = int16_t(uint16_t(b[2] | b[3] << 8));
  } else if (b.size() == 3) {
    // A three-byte body carries one unsigned value byte, 0 to 255.
    c.value = b[2];
  }
  return c;
}

void SimFrameCodec::PutStuffed(std::vector<uint8_t>* out, uint8_t b) {
  if (b == SOH || b == ETX || b == ESC) {
    out->push_back(ESC);
    out->push_back(uint8_t(b + 0x40));
  } else {
    out->push_back(b);
  }
}

std::vector<uint8_t> SimFrameCodec::EncodeFrame(uint8_t type, const uint8_t* body, size_t len) {
  std::vector<uint8_t> out;
  // Room for the worst case, in which every body byte is stuffed.
  out.reserve(3 + 2 * len);
  out.push_back(SOH);
  out.push_back(type);
  for (size_t i = 0; i < len; i++) PutStuffed(&out, body[i]);
  out.push_back(ETX);
  return out;
}

std::vector<uint8_t> SimFrameCodec::EncodeReply(const Reply& r) {
  uint8_t body[6];
  size_t n = 0;
  if (!r.bare) {
    const uint32_t v = uint32_t(r.value);
    // Address high byte first and value low byte first, the same layout Decode reads.
    body[n++] = uint8_t(r.address >> 8);
    body[n++] = uint8_t(r.address);
    body[n++] = uint8_t(v);
    body[n++] = uint8_t(v >> 8);
    if (r.is32) {
      body[n++] = uint8_t(v >> 16);
      body[n++] = uint8_t(v >> 24);
    }
    if (r.corrupt) {
      body[0] ^= 0x5A;  // another address and value: what line noise would do
      body[2] ^= 0xA5;
    }
  }
  uint8_t type = r.type;
  // A bare reply has no body to garble, so its type byte is changed instead.
  if (r.corrupt && r.bare) type ^= 0x40;
  return EncodeFrame(type, body, n);
}

}  // namespace sim
