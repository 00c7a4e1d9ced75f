#pragma once
#include <cstdint>

// One decoded reply of a drive, handed by a link's receive thread to the
// request registry. rawLength is 0 unless the link kept the reply's bytes.
struct Datagram {
  int type = 0;
  int address = 0;
  int value = 0;
  uint8_t shortReply = 0;
  uint8_t raw[23] = {};
  int rawLength = 0;

  // Copies at most sizeof raw bytes; returns how many were kept.
  int SetRaw(const void* bytes, int length);
};
static_assert(sizeof(Datagram) == 40, "Datagram layout");
