#pragma once
#include <cstdint>

// The drive side's own reading of the adapter identifier word (kept apart
// from the library's codec, so a fault in one is not mirrored by the other).
struct CanFrameId {
  int function = 0;
  int source = 0;
  int destination = 0;
  bool extended = false;

  static CanFrameId Decode(uint32_t word);
  static uint32_t Encode(int function, int source, int destination);
};
