// The exports that act on the local CAN channels. They only use the channel
// interface, so the core links without the CAN links; a missing channel (no
// adapter library, or after CloseParser) is left alone.
#include "core/CANExports.h"

#include <cstdint>

#include "transport/can/CANAddress.h"
#include "transport/can/VDispatcherCAN.h"
#include "vexo.h"

VDispatcherCAN* CANChannels[2] = {nullptr, nullptr};

namespace {
void Trajectory(uint8_t code) {
  const uint8_t bytes[2] = {7, code};
  if (VDispatcherCAN* ch = CANChannels[0]) ch->SendRaw(kCANFunctionTrajectory, kCANNodeAll, bytes, 2);
}
}  // namespace

extern "C" VEXO_API int SetCANBaudRate(int kbit, bool alsoDrives) {
  if (alsoDrives) {
    // Command 7 (write and save) of drive parameter 0x0059 to every node.
    const uint8_t bytes[5] = {7, 0x00, 0x59, uint8_t(kbit), uint8_t(kbit >> 8)};
    for (VDispatcherCAN* ch : CANChannels)
      if (ch) ch->Send(kCANNodeAll, bytes, 5);
  }
  for (VDispatcherCAN* ch : CANChannels)
    if (ch) ch->SetBitRate(kbit);
  return 0;
}

extern "C" VEXO_API int StartTrajectory() {
  Trajectory(1);
  return 0;
}

extern "C" VEXO_API int StopTrajectory() {
  Trajectory(2);
  return 0;
}
