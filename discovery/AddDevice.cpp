// The AddDevice export: one Ethernet drive named by its dotted address.
#include <cstring>

#include "core/Device.h"
#include "core/DeviceTable.h"
#include "discovery/DeviceScan.h"
#include "discovery/LibraryUnload.h"
#include "include/vexo.h"
#include "transport/ethernet/AddressRecord.h"
#include "transport/ethernet/PortEthernet.h"
#include "transport/ethernet/SPSSocket.h"

namespace {
constexpr size_t MaxText = AddressRecord::TextSize - 1;
}

// The device goes into the lowest free slot, its port stays closed until
// OpenPort. A null text, a text longer than 16 characters and a full table
// add nothing. The result is always 0.
extern "C" VEXO_API int AddDevice(const char* text) {
  if (!text || strnlen(text, MaxText + 1) > MaxText) return 0;
  int slot = DeviceTable::FirstFreeSlot();
  if (slot < 0) return 0;
  LibraryUnload::Arm();
  std::string pattern = DeviceScan::DevicePattern();
  SPSSocket* socket = new SPSSocket();  // this record's own; the port holds it
  AddressRecord record(text, socket);
  PortEthernet* port = new PortEthernet(&record, slot, text);
  Device* device = new Device(slot, pattern.c_str());
  device->BindPort(port);
  DeviceTable::Place(slot, device);
  return 0;
}
