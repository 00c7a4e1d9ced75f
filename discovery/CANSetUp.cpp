/*
 * Builds two adapter channels once the adapter library loads, and removes them again on tear-down.
 */
#include "discovery/CANSetUp.h"

#include "core/CANExports.h"
#include "transport/can/CANAdapter.h"
#include "transport/can/DispatcherCAN.h"
#include "transport/can/PortCAN.h"

void SetUpCANChannels() {
  if (!LoadCANAdapter()) return;
  CANChannels[0] = new DispatcherCAN(1);
  CANChannels[1] = new DispatcherCAN(2);
}

int TearDownCANChannels() {
  for (VDispatcherCAN*& entry : CANChannels) {
    if (!entry) continue;
    PortCAN::DetachChannel(entry);
    // Deleted through its concrete type: the interface's destructor is protected and not virtual.
    delete dynamic_cast<DispatcherCAN*>(entry);
    entry = nullptr;
  }
  return UnloadCANAdapter();
}
