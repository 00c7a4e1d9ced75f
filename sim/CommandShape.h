#pragma once
// What a drive expects of a command: how many bytes follow the command byte
// (address and value, in every link's order) for each command the library
// sends. The front ends reject and log whatever does not fit, so a library
// that sends a malformed frame fails the tests instead of being understood.
//
// Threads: pure functions, and a log line written whole on stderr.

#include <cstddef>
#include <cstdint>

namespace sim {

class CommandShape {
 public:
  // How a link carries a read (command 5): the serial link sends the
  // address alone, TCP a 32-bit value 0 as well; on CAN both occur (a node's
  // read, the scan's probe).
  enum ReadForm { AddressOnly, AddressAndValue, Either };

  // Bare commands carry nothing; writes a 16- or 32-bit value; commands with
  // address and value (stream list, program words, PLC, any other command
  // sent by a script) a 32-bit value; a script's bare command nothing.
  static bool Fits(uint8_t cmd, size_t payload, ReadForm read);

  // One line on stderr: "vexo-sim: <frontEnd> rejected <what>".
  static void LogRejected(const char* frontEnd, const char* what, unsigned type, size_t length);
};

}  // namespace sim
