/*
 * Packs a CANAddress into the adapter identifier word and back. Example: function 13, source 2,
 * destination 1 gives (832|16|1)<<21; decoding takes bits 27–31 back to 13.
 */
#include "transport/can/CANId.h"

uint32_t EncodeCANId(CANAddress a) {
  uint32_t fn = a.function, src = a.source, dst = a.destination;
  if (src <= 7 && dst <= 7) return (((fn & 0x1F) << 6) | ((src & 7) << 3) | (dst & 7)) << 21;
  return (dst & 0x7F) | ((src & 0x7F) << 7) | ((fn & 0xF) << 14) | (((fn & 0x7FF0) >> 4) << 21) |
         kCANExtendedFlag;
}

CANAddress DecodeCANId(const uint32_t* word) {
  uint32_t w = *word;
  CANAddress a;
  if (w & kCANExtendedFlag) {
    a.function = uint16_t(((w >> 14) & 0xF) | (((w >> 21) & 0x7FF) << 4));
    a.destination = uint8_t(w & 0x7F);
    a.source = uint8_t((w >> 7) & 0x7F);
  } else {
    a.function = uint16_t((w >> 27) & 0x1F);
    a.source = uint8_t((w >> 24) & 7);
    a.destination = uint8_t((w >> 21) & 7);
  }
  return a;
}
