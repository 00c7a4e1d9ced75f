#pragma once
#include <cstdint>

// One outgoing mailbox message of the master's queue.
struct WriteData {
  static constexpr int Size = 128;
  uint16_t station = 0;
  uint8_t message[Size] = {};
  uint16_t length = 0;  // bytes written to the mailbox (always Size)
};
