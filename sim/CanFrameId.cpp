/*
 * Converts identifier words to and from function, source and destination. Bit 19 marks an extended
 * identifier, and the identifier's top bits sit from bit 21 upward.
 */
#include "sim/CanFrameId.h"

CanFrameId CanFrameId::Decode(uint32_t w) {
  CanFrameId id;
  id.extended = (w & 0x80000u) != 0;
  if (id.extended) {
    // 29-bit identifier: function 15 bits, source 7, destination 7.
    uint32_t ident = ((w >> 21) << 18) | (w & 0x3FFFFu);
    id.function = int((ident >> 14) & 0x7FFF);
    id.source = int((ident >> 7) & 0x7F);
    id.destination = int(ident & 0x7F);
  } else {
    uint32_t ident = w >> 21;  // 11 bits: function 5, source 3, destination 3
    id.function = int((ident >> 6) & 0x1F);
    id.source = int((ident >> 3) & 7);
    id.destination = int(ident & 7);
  }
  return id;
}

uint32_t CanFrameId::Encode(int function, int source, int destination) {
  // The standard form is chosen whenever both node numbers fit 3 bits; function 14 from node 1 to
  // node 0 gives 0x71000000.
  if (source <= 7 && destination <= 7) {
    uint32_t ident = uint32_t((function & 0x1F) << 6 | (source & 7) << 3 | (destination & 7));
    return ident << 21;
  }
  uint32_t ident = uint32_t((function & 0x7FFF) << 14 | (source & 0x7F) << 7 | (destination & 0x7F));
  return ((ident >> 18) << 21) | (ident & 0x3FFFFu) | 0x80000u;
}
