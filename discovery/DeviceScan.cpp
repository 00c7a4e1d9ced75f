#include "discovery/DeviceScan.h"

#include <cstdlib>

#include "core/Device.h"
#include "core/DeviceTable.h"
#include "core/MessageLog.h"
#include "discovery/CANEnumerator.h"
#include "discovery/EtherCATStage.h"
#include "discovery/EthernetStage.h"
#include "discovery/GatewayCANStage.h"
#include "discovery/LibraryUnload.h"
#include "discovery/LocalCANStage.h"
#include "discovery/RemoteStage.h"
#include "discovery/SerialStage.h"
#include "platform/FileSystem.h"
#include "transport/can/RetranslatorList.h"

DeviceScan::DeviceScan(bool close) : closeAfterProbe(close) { LibraryUnload::Arm(); }

std::string DeviceScan::DevicePattern() {
  const char* dir = std::getenv("VEXO_DEVICE_DIR");
  std::string folder = dir && *dir ? std::string(dir) : FileSystem::ExecutableFolder();
  if (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return folder + "/tree*.dev";
}

bool DeviceScan::Full() const { return nextSlot >= DeviceTable::Slots; }

void DeviceScan::Prepare() {
  // The discovery listens from the start of the scan to its Ethernet stage.
  EthernetStage::Prepare();
  pattern = DevicePattern();
  // Without a description file the drives have no parameters, and a scan
  // would seem to find nothing for no reason: the host is told where the
  // file was looked for.
  size_t cut = pattern.rfind('/');
  if (FileSystem::FirstMatch(pattern.substr(0, cut), pattern.substr(cut + 1)).empty())
    DllMessages.Push("No description file " + pattern);
  // Every device of the previous scan goes (before any gateway it may sit
  // behind): its port is closed and released, its subscriptions withdrawn.
  DeviceTable::RetireAll();
  // Then the gateways: their receive threads stop, their registrations go.
  Retranslators.Clear();
  nextSlot = 0;
}

int DeviceScan::Run() {
  Prepare();
  // The stages, in their fixed order: the order of the stages is the order
  // of the handles. A stage whose link is not built is not listed.
  SerialStage::Run(*this);
  // The CAN probe's answers are collected from stage 2 to stage 4.
  CANEnumerator canNodes;
  canNodes.Register();
  LocalCANStage::Run(*this, canNodes);
  EthernetStage::Run(*this);
  GatewayCANStage::Run(*this, canNodes);
  canNodes.Unregister();
  EtherCATStage::Run(*this);
  RemoteStage::Run(*this, canNodes);
  return nextSlot;
}

Device* DeviceScan::PlaceNew(Port* port) {
  if (Full() || !port) return nullptr;
  Device* device = new Device(nextSlot, pattern.c_str());
  device->BindPort(port);
  DeviceTable::Place(nextSlot, device);
  return device;
}

void DeviceScan::Keep() {
  if (!Full()) nextSlot++;
}

void DeviceScan::Withdraw() { DeviceTable::Retire(nextSlot); }
