/*
 * Encodes and decodes the stuffed serial frame. PutEscaped and GetUnescaped stuff and unstuff
 * single body bytes, and the field readers decode type, address and value from one frame, never
 * reading past the length they are given. ExtractFrame scans a receive buffer for SOH through ETX
 * and drops noise and frames whose unstuffed body length fails the type check. It decodes the
 * first good frame and shifts the rest to the front. ReceiveRoom keeps the caller's count in range
 * before each read.
 */
#include "transport/serial/SerialFrame.h"

#include <cstring>

#include "core/ReplyLength.h"

namespace SerialFrame {

void PutEscaped(uint8_t*& cursor, int b) {
  uint8_t v = uint8_t(b);
  // Example: 0x03 goes out as 0x1A 0x43.
  if (v == SOH || v == ETX || v == ESC) {
    *cursor++ = ESC;
    *cursor++ = uint8_t(v + 0x40);
  } else {
    *cursor++ = v;
  }
}

int GetUnescaped(const uint8_t*& cursor, const uint8_t* end) {
  if (cursor >= end) return 0;
  uint8_t b = *cursor;
  if (b == SOH || b == ETX) return 0;
  if (b == ESC) {
    // An escape without a partner consumes only itself, so the cursor stops on the SOH or ETX and
    // later reads still see the frame's end.
    if (cursor + 1 >= end || cursor[1] == SOH || cursor[1] == ETX) {
      cursor++;
      return 0;
    }
    // The subtraction wraps in 8 bits: 0x41 gives 0x01.
    int v = uint8_t(cursor[1] - 0x40);
    cursor += 2;
    return v;
  }
  cursor++;
  return b;
}

void FrameType(const uint8_t* frame, int length, Datagram* out) { out->type = length > 1 ? frame[1] : 0; }

void FrameAddress(const uint8_t* frame, int length, int* out) {
  if (length <= 2) {
    *out = 0;
    return;
  }
  const uint8_t* c = frame + 2;
  const uint8_t* end = frame + length;
  // Bytes 0x12 then 0x34 give 4660.
  int hi = GetUnescaped(c, end);
  int lo = GetUnescaped(c, end);
  *out = hi * 256 + lo;
}

void FrameValue(const uint8_t* frame, int length, int* out) {
  if (length <= 2) {
    *out = 0;
    return;
  }
  const uint8_t* c = frame + 2;
  const uint8_t* end = frame + length;
  GetUnescaped(c, end);
  GetUnescaped(c, end);
  uint32_t v0 = uint32_t(GetUnescaped(c, end));
  uint32_t v1 = uint32_t(GetUnescaped(c, end));
  // GetUnescaped leaves the cursor at ETX, so an unmoved cursor shows there was no third value
  // byte. Example: value bytes 0xFF 0x80 then ETX give 0xFFFF80FF, which is -32513.
  const uint8_t* mark = c;
  uint32_t v2 = uint32_t(GetUnescaped(c, end));
  uint32_t v3;
  if (c == mark) {
    // The body ended after V1: a 16-bit value, sign-extended.
    v2 = v3 = v1 >= 0x80 ? 0xFF : 0;
  } else {
    // With three value bytes this read hits ETX and gives 0, so the top byte is zero.
    v3 = uint32_t(GetUnescaped(c, end));
  }
  *out = int32_t(v3 << 24 | v2 << 16 | v1 << 8 | v0);
}

namespace {
// The number of body bytes of frame[0, length) (SOH to ETX) once unstuffed;
// -1 when a stuffed pair stands for no stuffed byte or an escape has lost
// its partner: noise, not a frame the drive sent.
int BodyLength(const uint8_t* frame, int length) {
  int n = 0;
  // Starts after SOH and type and stops before ETX; an escape pair counts as one byte.
  for (int i = 2; i < length - 1; i++, n++) {
    if (frame[i] != ESC) continue;
    if (i + 1 >= length - 1) return -1;
    uint8_t x = uint8_t(frame[++i] - 0x40);
    if (x != SOH && x != ETX && x != ESC) return -1;
  }
  return n;
}

// A relayed CAN frame carries its identifier and up to 8 data bytes; any
// other reply as its type requires.
bool FitsType(const uint8_t* frame, int length) {
  if (length < 3) return false;
  int body = BodyLength(frame, length);
  if (body < 0) return false;
  if (frame[1] == CANFromGateway) return body >= 2 && body <= 10 && length <= MaxCANFrame;
  return ReplyLengthFits(frame[1], body);
}
}  // namespace

bool ExtractFrame(uint8_t* buffer, int* count, Datagram* out) {
  if (!buffer || !count || !out) return false;
  for (;;) {
    int n = *count;
    if (n <= 0) return false;
    out->rawLength = 0;
    // Restarts at every SOH, so bytes before it and any frame cut short are skipped.
    int start = -1;
    for (int i = 0; i < n; i++) {
      if (buffer[i] == SOH) {
        start = i;
        break;
      }
    }
    if (start < 0) {
      *count = 0;
      return false;
    }
    int etx = -1;
    for (int i = start + 1; i < n; i++) {
      if (buffer[i] == SOH) {
        start = i;  // the frame before it was cut short
      } else if (buffer[i] == ETX) {
        etx = i;
        break;
      }
    }
    if (etx < 0) {
      // With start 0 the buffer is already aligned and the partial frame stays as it is.
      if (start > 0) {
        memmove(buffer, buffer + start, size_t(n - start));
        *count = n - start;
      }
      return false;
    }
    int length = etx - start + 1;
    const uint8_t* frame = buffer + start;
    bool relayed = length > 1 && frame[1] == CANFromGateway;
    bool keep = FitsType(frame, length);
    if (keep) {
      // Datagram::raw holds only MaxCANFrame bytes, so a longer frame is clipped.
      int copied = length < MaxCANFrame ? length : MaxCANFrame;
      memcpy(out->raw, frame, size_t(copied));
      out->shortReply = length == 3;
      FrameType(frame, length, out);
      if (relayed) {
        out->rawLength = length;
      } else if (length == 3) {
        out->address = -1;
        out->value = -1;
      } else {
        FrameAddress(frame, length, &out->address);
        FrameValue(frame, length, &out->value);
      }
    }
    // The frame is consumed through its ETX whether it was kept or dropped; after a drop the loop
    // looks for the next frame.
    int rest = n - (etx + 1);
    memmove(buffer, buffer + etx + 1, size_t(rest));
    *count = rest;
    if (keep) return true;
  }
}

int ReceiveRoom(int* count, int capacity) {
  if (*count < 0) *count = 0;
  // A buffer full of one incomplete frame is discarded: with capacity 65536 and count 65536, the
  // room becomes 65536.
  if (*count >= capacity) *count = 0;
  return capacity - *count;
}

}  // namespace SerialFrame
