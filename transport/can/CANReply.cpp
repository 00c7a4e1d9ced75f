#include "transport/can/CANReply.h"

#include "core/Device.h"
#include "core/DeviceTable.h"
#include "core/Param.h"
#include "core/ParamTable.h"
#include "core/Port.h"
#include "core/RequestRegistry.h"
#include "transport/can/CANId.h"

void DecodeCANReply(CANPacket f, Datagram* d, ParamTable* table) {
  if (f.len == 1) {
    d->address = -1;
    d->value = -1;
    d->shortReply = 1;
    return;
  }
  // A 16-bit value is always taken from data[3..4], a 32-bit one from
  // data[3..6]; the frame record always holds eight data bytes.
  d->address = f.data[1] * 256 + f.data[2];
  Param* p = table ? table->FindPtrByAddress(d->address) : nullptr;
  if (p && p->is32) {
    d->value = int(uint32_t(f.data[3]) | uint32_t(f.data[4]) << 8 | uint32_t(f.data[5]) << 16 |
                   uint32_t(f.data[6]) << 24);
  } else {
    d->value = int16_t(uint16_t(f.data[3] | f.data[4] << 8));
  }
  d->shortReply = 0;
}

int FindCANSlot(const VDispatcherCAN* channel, int node) {
  for (int s = 0; s < DeviceTable::Slots; s++) {
    Device* dev = DeviceTable::At(s);
    if (dev && dev->port && dev->port->node == node && dev->port->GetCANDispatcher() == channel)
      return s;
  }
  return 256;
}

bool ReceiveCANFrame(VDispatcherCAN* channel, const CANPacket& frame) {
  CANAddress a = DecodeCANId(&frame.id);
  if (a.function != kCANFunctionCommand && a.function != kCANFunctionReply) return false;
  // The table is read under the registry's lock, the same lock under which
  // slots change; the deliveries run after it is let go.
  DispatchReplyPrepared(nullptr, [&](int* slot, Datagram* d) {
    d->type = frame.data[0];
    d->rawLength = 0;
    *slot = FindCANSlot(channel, a.source);
    Device* dev = *slot < DeviceTable::Slots ? DeviceTable::At(*slot) : nullptr;
    DecodeCANReply(frame, d, dev ? dev->table : nullptr);
    return true;
  });
  return true;
}
