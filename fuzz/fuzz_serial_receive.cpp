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
#include "fuzz/PieceFeed.h"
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
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static PortUSB* port = new PortUSB(7, "ttyFUZZ");
  static Check check;
  static Requests::Request* any = PendingRequests.Register(-1, -1, &check, 7);
  (void)any;
  PieceFeed feed{data, size, 0, 40};
  port->ReceiveFrom(PieceFeed::Read, &feed);
  return 0;
}
