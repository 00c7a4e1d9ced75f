// The TCP and UDP framing decoder on arbitrary byte streams, cut into chunks
// at positions the input chooses, and the encoder on what comes out.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "transport/ethernet/TransparentCodec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  TransparentCodec dec, enc;
  size_t chunk = data[0] % 64 + 1;
  for (size_t off = 1; off < size; off += chunk) {
    int len = int(size - off < chunk ? size - off : chunk);
    int pos = 0, n = 0;
    for (int k = 0; k < 200; k++) {
      const uint8_t* m = dec.Decode(data + off, &pos, len, &n);
      if (!m) break;
      if (n < 0 || n > TransparentCodec::MaxMessage || pos > len) __builtin_trap();
      int flen = 0;
      const char* f = enc.Encode(reinterpret_cast<const char*>(m), n, &flen);
      if (!f || flen < n + 2 || flen > TransparentCodec::MaxFrame) __builtin_trap();
      // A frame decodes back to its message.
      TransparentCodec back;
      int p2 = 0, n2 = -1;
      const uint8_t* m2 = back.Decode(reinterpret_cast<const uint8_t*>(f), &p2, flen, &n2);
      if (!m2 || n2 != n || memcmp(m2, m, size_t(n)) != 0) __builtin_trap();
    }
  }
  return 0;
}
