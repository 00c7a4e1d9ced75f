#include "core/CANExports.h"

VDispatcherCAN* CANChannels[2] = {nullptr, nullptr};

// The local CAN channels are not built yet: with no channel there is nothing
// to send or to set, so the call touches nothing.
extern "C" int SetCANBaudRate(int kbit, bool alsoDrives) {
  (void)kbit;
  (void)alsoDrives;
  return 0;
}
