#pragma once
#include <atomic>

#include "sim/CanBus.h"
#include "sim/SerialFrontEnd.h"

// A serial gateway drive's relay: 0x16 frames from the library go onto the
// bus behind the drive, and standard frames of that bus go back to the
// library as 0x17 frames (11-bit identifier, low byte first, then the data).
// Extended frames cannot be carried by the serial frame and stay on the bus.
//
// Threads: the 0x16 handler runs on the front end's serve thread; OnFrame on
// the bus's delivery thread. Only stalled_ changes after construction (any
// thread; atomic).
class CanGateway : public CanBus::Node {
 public:
  // Both must outlive the relay; it hooks itself into both.
  CanGateway(CanBus& bus, sim::SerialFrontEnd& serial);
  ~CanGateway() override;
  CanGateway(const CanGateway&) = delete;
  CanGateway& operator=(const CanGateway&) = delete;

  void OnFrame(CanBus& bus, const CANPacket& frame) override;

  // A stalled gateway stops relaying in both directions: frames from the
  // library and from the bus are dropped until it resumes.
  void SetStalled(bool stalled) { stalled_.store(stalled); }

 private:
  CanBus& bus_;
  sim::SerialFrontEnd& serial_;
  std::atomic<bool> stalled_{false};
};
