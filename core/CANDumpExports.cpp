// The CAN dump exports: a node behind a gateway switches the dump of the
// gateway's carrier. Kept apart from the channel exports because they need
// the CAN link types.
#include "core/CANExports.h"
#include "core/Device.h"
#include "core/DeviceTable.h"
#include "core/Port.h"
#include "transport/can/PortCAN.h"
#include "transport/can/RetranslatorCAN.h"
#include "vexo.h"

namespace {
// The carrier of the gateway that the handle's node sits behind, or null
// (*result then holds the answer).
Port* GatewayCarrier(int handle, int* result) {
  Device* device = GetDevice(handle);
  if (!device) {
    *result = VEXO_ERR_BAD_HANDLE;
    return nullptr;
  }
  *result = VEXO_ERR_NOT_OFFERED;
  PortCAN* port = dynamic_cast<PortCAN*>(device->port);
  if (!port) return nullptr;
  RetranslatorCAN* gateway = dynamic_cast<RetranslatorCAN*>(port->GetCANDispatcher());
  if (!gateway || !gateway->Carrier()) return nullptr;
  return gateway->Carrier();
}
}  // namespace

extern "C" VEXO_API int StartDumpCAN(int handle, const char* path) {
  int r = 0;
  Port* carrier = GatewayCarrier(handle, &r);
  return carrier ? carrier->StartDump(path) : r;
}

extern "C" VEXO_API int StopDumpCAN(int handle) {
  int r = 0;
  Port* carrier = GatewayCarrier(handle, &r);
  return carrier ? carrier->StopDump() : r;
}
