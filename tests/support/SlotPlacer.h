#pragma once
#include <string>

#include "core/Device.h"
#include "core/DeviceTable.h"
#include "discovery/CANProbe.h"

// Places each port's device at slot next, then next+1, ..., as a scan
// does, with the description files matching pattern; refuses once the
// table is full. next must outlive the placer.
inline CANPlacer SlotPlacer(int& next, const std::string& pattern) {
  return [&next, pattern](Port* port) {
    if (next >= DeviceTable::Slots) return false;
    Device* d = new Device(next, pattern.c_str());
    d->BindPort(port);
    DeviceTable::Place(next, d);
    next++;
    return true;
  };
}
