#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

// A byte source for the receive-path targets: the input, handed out in
// pieces whose sizes the input chooses, as a line or a connection delivers.
struct PieceFeed {
  const uint8_t* data;
  size_t size;
  size_t at;
  size_t maxPiece;  // the largest piece one read hands out

  // Each read takes the next byte as the size of the piece that follows.
  static int Read(void* context, uint8_t* dest, int room) {
    PieceFeed& f = *static_cast<PieceFeed*>(context);
    if (f.at >= f.size) return 0;
    size_t n = 1 + f.data[f.at++] % f.maxPiece;
    if (n > f.size - f.at) n = f.size - f.at;
    if (n > size_t(room)) n = size_t(room);
    memcpy(dest, f.data + f.at, n);
    f.at += n;
    return int(n);
  }
};
