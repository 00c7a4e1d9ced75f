#pragma once
#include <cstring>

#include "sim/CanBus.h"
#include "tests/can/FakeCarrier.h"

// A gateway carrier whose far end is a virtual CAN bus in this process:
// written frames go onto the bus, frames of the bus come back as relayed
// (0x17) replies from this carrier, as a gateway drive's link delivers them.
class BusCarrier : public FakeCarrier, public CanBus::Node {
 public:
  BusCarrier(CanBus& bus, const char* portName) : FakeCarrier(portName), bus_(bus) { bus_.Attach(this); }
  ~BusCarrier() override { bus_.Detach(this); }
  int Write(const char* data, int len) override {
    FakeCarrier::Write(data, len);
    if (len < 3 || len > 11) return len;
    CANPacket f;
    memset(&f, 0, sizeof f);
    // function, node, length, data: a standard identifier from node 0
    f.id = uint32_t(((uint8_t(data[0]) & 0x1F) << 6) | (uint8_t(data[1]) & 7)) << 21;
    f.len = uint8_t(data[2]);
    memcpy(f.data, data + 3, f.len > 8 ? 8 : f.len);
    bus_.TransmitFromHost(f, this);
    return len;
  }
  void OnFrame(CanBus&, const CANPacket& f) override { Relay(f); }

 private:
  CanBus& bus_;
};
