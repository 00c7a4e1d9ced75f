// Bytes from a serial line, delivered in reads of varying size, through the
// serial link's own receive path (its decode step, fed from a byte source
// instead of the line) into the request registry: every reply that reaches
// a handler fits its type (a value: an address and a 16- or 32-bit value;
// a relayed CAN frame: its bytes, at most 23).
#include <cstdint>
#include <cstring>

#include "core/Datagram.h"
#include "core/DriveCommand.h"
#include "core/Request.h"
#include "core/RequestHandler.h"
#include "core/RequestRegistry.h"
#include "transport/serial/PortUSB.h"
#include "transport/serial/SerialFrame.h"

namespace {
// Checks what every reply of the port's slot brings.
class Check : public Requests::RequestHandler {
 public:
  void OnData(int slot, int address, double value, const unsigned char* raw, int rawLength) override {
    if (slot != 7) __builtin_trap();
    if (rawLength < 0 || rawLength > SerialFrame::MaxCANFrame) __builtin_trap();
    if (rawLength > 0 && (raw[0] != SerialFrame::SOH || raw[rawLength - 1] != SerialFrame::ETX)) __builtin_trap();
    if (rawLength == 0 && address != -1 && (address < 0 || address > 0xFFFF)) __builtin_trap();
    if (!(value >= -2147483648.0 && value <= 2147483647.0)) __builtin_trap();
    taken++;
  }
  int taken = 0;
};

struct Feed {
  const uint8_t* data;
  size_t size;
  size_t at;
};

// Each read takes the next byte as the size of the piece that follows.
int Read(void* context, uint8_t* dest, int room) {
  Feed& f = *static_cast<Feed*>(context);
  if (f.at >= f.size) return 0;
  size_t n = 1 + f.data[f.at++] % 40;
  if (n > f.size - f.at) n = f.size - f.at;
  if (n > size_t(room)) n = size_t(room);
  memcpy(dest, f.data + f.at, n);
  f.at += n;
  return int(n);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static PortUSB* port = new PortUSB(7, "ttyFUZZ");
  static Check check;
  static Requests::Request* any = PendingRequests.Register(-1, -1, &check, 7);
  (void)any;
  Feed feed{data, size, 0};
  port->ReceiveFrom(Read, &feed);
  return 0;
}
