#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "ethercat/EtherCATDatagram.h"

// The wire side of the master, as pure functions of bytes: the frame
// builder, the readers of received fields and the process-wide datagram
// index.
namespace EtherCATFrame {
constexpr int BufferSize = 256;
constexpr int MinLength = 60;
constexpr uint16_t EtherType = 0x88A4;
// Source address of every master; a frame whose first source byte is still
// this one is the master's own.
extern const uint8_t SourceAddress[6];

// Writes the frame of d with the given index into out (BufferSize bytes);
// returns its length (28 + n, at least MinLength).
int BuildFrame(uint8_t* out, const EtherCATDatagram& d, uint8_t index);

// The datagram walk's view of one datagram of a received frame.
struct Walked {
  uint8_t index;
  uint16_t adp;
  uint16_t wkc;
  const uint8_t* payload;
  uint16_t length;
};
// Calls visit(const Walked&) for each datagram of a received frame of
// captured bytes, starting at offset 16, while the more-datagrams bit says
// so. Reads nothing beyond captured: a datagram whose header, payload or
// working counter would lie past it ends the walk unvisited.
template <class Visit>
void WalkDatagrams(const uint8_t* frame, size_t captured, Visit&& visit);
}  // namespace EtherCATFrame

// Little-endian fields of a received buffer; the caller keeps offsets in range.
inline uint8_t ReadByte(const uint8_t* b, uint16_t at) { return b[at]; }
inline uint16_t ReadWord(const uint8_t* b, uint16_t at) { return uint16_t(b[at] | b[at + 1] << 8); }
inline uint32_t ReadDword(const uint8_t* b, uint16_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

// Shared by every master and thread; the first datagram after load carries 0.
extern std::atomic<uint8_t> DatagramIndex;

template <class Visit>
void EtherCATFrame::WalkDatagrams(const uint8_t* frame, size_t captured, Visit&& visit) {
  size_t at = 16;
  for (;;) {
    if (at + 10 > captured) return;
    const uint8_t* dg = frame + at;
    uint16_t lengthField = ReadWord(dg, 6);
    uint16_t length = lengthField & 0x1FF;
    if (at + 10 + size_t(length) + 2 > captured) return;
    Walked w{ReadByte(dg, 1), ReadWord(dg, 2), ReadWord(dg, uint16_t(10 + length)), dg + 10, length};
    visit(w);
    if (!(lengthField & 0x8000)) return;
    at += size_t(length) + 12;
  }
}
