/*
 * Converts between a packed IPv4 address and its dotted text and keeps both in one record.
 */
#include "transport/ethernet/AddressRecord.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

AddressRecord::AddressRecord() = default;

AddressRecord::AddressRecord(int t, uint32_t packedIp) : type(t), ip(packedIp) { FormatIPv4(ip, text); }

AddressRecord::AddressRecord(const char* dotted, SPSSocket* sock) : socket(sock) {
  if (dotted) {
    strncpy(text, dotted, TextSize - 1);
    text[TextSize - 1] = 0;
  }
  // A null dotted leaves text empty, which packs to 0.
  ip = PackDotted(text);
}

void AddressRecord::Assign(const AddressRecord& other) {
  router = other.router;
  memcpy(text, other.text, sizeof text);
  type = other.type;
  ip = other.ip;
  socket = other.socket;
  // text is rebuilt from ip, so it always matches the address that was copied.
  FormatIPv4(ip, text);
}

void AddressRecord::FormatIPv4(uint32_t v, char* out) {
  snprintf(out, TextSize, "%d.%d.%d.%d", int(v >> 24), int((v >> 16) & 0xFF), int((v >> 8) & 0xFF),
           int(v & 0xFF));
}

uint32_t AddressRecord::PackDotted(const char* dotted) {
  uint32_t packed = 0;
  if (!dotted) return 0;
  char copy[TextSize] = {};
  strncpy(copy, dotted, TextSize - 1);
  const char* p = copy;
  while (*p) {
    while (*p == '.') p++;
    if (!*p) break;
    const char* end = strchr(p, '.');
    size_t n = end ? size_t(end - p) : strlen(p);
    char piece[TextSize] = {};
    memcpy(piece, p, n);
    // atoi's value without its undefined overflow: clamped to int.
    long v = strtol(piece, nullptr, 10);
    if (v > INT_MAX) v = INT_MAX;
    if (v < INT_MIN) v = INT_MIN;
    packed = (packed << 8) | uint32_t(int(v));
    // This leaves p on the next dot or on the end, and the loop then skips the dots.
    p += n;
  }
  return packed;
}
