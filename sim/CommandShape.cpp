/*
 * Checks that a command's payload length suits its type, so front ends can reject malformed
 * commands, and logs each rejection to stderr.
 */
#include "sim/CommandShape.h"

#include <cstdio>

namespace sim {

bool CommandShape::Fits(uint8_t cmd, size_t payload, ReadForm read) {
  switch (cmd) {
    case 2:   // start stream
    case 4:   // stop stream
    case 13:  // next program word
    case 25:  // factory reset
      return payload == 0;
    case 5:
      // Either accepts both the 2-byte and the 6-byte form.
      if (read == AddressOnly) return payload == 2;
      if (read == AddressAndValue) return payload == 6;
      return payload == 2 || payload == 6;
    case 7:
    case 0x13:
      return payload == 4 || payload == 6;
    case 10:
    case 11:
    case 12:
    case 17:
      return payload == 6;
    default:
      // Any other type takes no payload or the full six bytes.
      return payload == 0 || payload == 6;
  }
}

void CommandShape::LogRejected(const char* frontEnd, const char* what, unsigned type, size_t length) {
  fprintf(stderr, "vexo-sim: %s rejected %s (type 0x%02X, %zu bytes)\n", frontEnd, what, type, length);
}

}  // namespace sim
