#include "sim/CanGateway.h"

#include <string.h>

// Relays frames both ways between a serial front end and a bus. It installs a serial handler and
// attaches to the bus here, and undoes both in the destructor.
CanGateway::CanGateway(CanBus& bus, sim::SerialFrontEnd& serial) : bus_(bus), serial_(serial) {
  serial_.SetCANFrameHandler([this](const uint8_t* body, size_t len) {
    if (len < 2 || len > 10) return;  // identifier and at most 8 data bytes
    if (stalled_.load()) return;
    CANPacket f;
    memset(&f, 0, sizeof f);
    // Low byte first, cut to 11 bits: 88 03 gives 0x388, placed at bit 21.
    uint32_t ident = uint32_t(body[0] | body[1] << 8) & 0x7FF;
    f.id = ident << 21;
    f.len = uint8_t(len - 2);
    memcpy(f.data, body + 2, len - 2);
    // The gateway passes itself as sender, so the frame is not relayed back over serial.
    bus_.TransmitFromHost(f, this);
  });
  bus_.Attach(this);
}

CanGateway::~CanGateway() {
  serial_.SetCANFrameHandler(nullptr);
  bus_.Detach(this);
}

void CanGateway::OnFrame(CanBus&, const CANPacket& f) {
  if (f.id & 0x80000u) return;
  if (stalled_.load()) return;
  size_t len = f.len > 8 ? 8 : f.len;
  serial_.SendCANFrame(uint16_t(f.id >> 21), f.data, len);
}
