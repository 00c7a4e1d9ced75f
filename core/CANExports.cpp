// The CAN exports. The channel ones use only the channel interface; a
// missing channel (no adapter library, or after CloseParser) is left alone.
// The dump ones ask the node's port: a node behind a gateway switches the
// dump of the gateway's carrier.
#include "core/CANExports.h"

#include <cstdint>

#include "core/CANAddress.h"
#include "core/Device.h"
#include "core/DeviceTable.h"
#include "core/Port.h"
#include "core/VDispatcherCAN.h"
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

namespace {
// The port of a CAN node, or null (*result then holds the answer): only a
// CAN node's dump is the CAN traffic of its gateway.
Port* CANNodePort(int handle, int* result) {
  Device* device = GetDevice(handle);
  if (!device) {
    *result = VEXO_ERR_BAD_HANDLE;
    return nullptr;
  }
  *result = VEXO_ERR_NOT_OFFERED;
  Port* port = device->port;
  return port && port->GetCANDispatcher() ? port : nullptr;
}
}  // namespace

extern "C" VEXO_API int StartDumpCAN(int handle, const char* path) {
  int r = 0;
  Port* port = CANNodePort(handle, &r);
  return port ? port->StartDump(path) : r;
}

extern "C" VEXO_API int StopDumpCAN(int handle) {
  int r = 0;
  Port* port = CANNodePort(handle, &r);
  return port ? port->StopDump() : r;
}
