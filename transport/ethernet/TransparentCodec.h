#pragma once
#include <cstdint>

// Frames the messages of the TCP link and of the UDP discovery: SOH (0x01),
// the message with 0x01, 0x03 and 0x1A sent as 0x1A and the byte + 0x40,
// then ETX (0x03). At most 128 message bytes per frame.
//
// The decoder keeps its state across chunks, so a frame may arrive in any
// number of pieces. Decoding (inFrame .. rxCount) and encoding (txFrame)
// share no data: one thread may decode while another encodes. Each half is
// single-threaded; callers serialise their own use of it.
class TransparentCodec {
 public:
  static constexpr int MaxMessage = 128;
  static constexpr int MaxFrame = 2 + 2 * MaxMessage;

  TransparentCodec() { Reset(); }
  void Reset();
  // The frame in txFrame and its length, or null when len is negative or
  // above 128.
  const char* Encode(const char* data, int len, int* outLen);
  // Feeds data[*pos] .. data[len-1] until a message is complete: returns it
  // (valid until the next call) with *outLen and *pos just after its ETX;
  // null when the bytes ran out first (*pos unchanged).
  const uint8_t* Decode(const uint8_t* data, int* pos, int len, int* outLen);
  // One decoder step: 0 nothing stored, 1 a message byte stored at slot,
  // 2 the message is complete.
  int Feed(uint8_t b, uint8_t* slot);
  // b stuffed into out; 1 or 2 bytes.
  static int EscapeByte(uint8_t b, uint8_t* out);

  uint8_t inFrame = 0;
  uint8_t escapePending = 0;
  uint8_t rxMessage[130] = {};
  int rxCount = 0;
  uint8_t txFrame[259] = {};
};
