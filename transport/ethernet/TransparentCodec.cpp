/*
 * Frames messages as SOH, byte-stuffed body, ETX. Encode builds the whole frame in txFrame, while
 * Decode feeds each byte through Feed, collecting the body in rxMessage and keeping inFrame,
 * escapePending and rxCount between calls, so one frame may span several chunks.
 */
#include "transport/ethernet/TransparentCodec.h"

namespace {
constexpr uint8_t SOH = 0x01;
constexpr uint8_t ETX = 0x03;
constexpr uint8_t ESC = 0x1A;
}  // namespace

void TransparentCodec::Reset() {
  inFrame = 0;
  escapePending = 0;
  rxCount = 0;
}

int TransparentCodec::EscapeByte(uint8_t b, uint8_t* out) {
  if (b == SOH || b == ETX || b == ESC) {
    out[0] = ESC;
    // Decoded in Feed by subtracting 0x40; for example ETX 0x03 goes out as 1A 43.
    out[1] = uint8_t(b + 0x40);
    return 2;
  }
  out[0] = b;
  return 1;
}

const char* TransparentCodec::Encode(const char* data, int len, int* outLen) {
  // Worst case: 128 bytes, all stuffed, gives 1 + 256 + 1 = 258 bytes, which fits txFrame.
  if (len < 0 || len > MaxMessage || (len > 0 && !data)) return nullptr;
  int n = 0;
  txFrame[n++] = SOH;
  for (int i = 0; i < len; i++) n += EscapeByte(uint8_t(data[i]), txFrame + n);
  txFrame[n++] = ETX;
  if (outLen) *outLen = n;
  return reinterpret_cast<const char*>(txFrame);
}

int TransparentCodec::Feed(uint8_t b, uint8_t* slot) {
  if (!inFrame) {
    if (b == SOH) {
      inFrame = 1;
      escapePending = 0;
    }
    return 0;
  }
  if (b == SOH) {
    // A frame cut short; this SOH does not open the next one.
    inFrame = 0;
    rxCount = 0;
    return 0;
  }
  if (b == ETX) {
    inFrame = 0;
    // rxCount is left alone here: Decode reads it as the length, then clears it.
    return 2;
  }
  if (b == ESC) {
    escapePending = 1;
    return 0;
  }
  *slot = escapePending ? uint8_t(b - 0x40) : b;
  escapePending = 0;
  return 1;
}

const uint8_t* TransparentCodec::Decode(const uint8_t* data, int* pos, int len, int* outLen) {
  if (!data || !pos || *pos < 0) return nullptr;
  for (int i = *pos; i < len; i++) {
    // rxCount never exceeds 128 here, so the slot lies inside rxMessage.
    int r = Feed(data[i], rxMessage + rxCount);
    if (r == 2) {
      if (outLen) *outLen = rxCount;
      *pos = i + 1;
      rxCount = 0;
      return rxMessage;
    }
    // Reset clears inFrame, so the rest of the oversized frame is dropped byte by byte.
    if (r == 1 && ++rxCount > MaxMessage) Reset();  // too long: skipped to the next SOH
  }
  return nullptr;
}
