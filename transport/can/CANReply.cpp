#include "transport/can/CANReply.h"

#include "core/Device.h"
#include "core/DeviceTable.h"
#include "core/Param.h"
#include "core/ParamTable.h"
#include "core/ReplyLength.h"
#include "core/Port.h"
#include "core/RequestRegistry.h"
#include "transport/can/CANId.h"

bool DecodeCANReply(CANPacket f, Datagram* d, ParamTable* table) {
  if (f.len < 1 || f.len > 8 || !ReplyLengthFits(d->type, f.len - 1)) return false;
  if (f.len == 1) {
    d->address = -1;
    d->value = -1;
    d->shortReply = 1;
    return true;
  }
  d->address = f.data[1] * 256 + f.data[2];
  bool is32 = f.len == 7;
  if (d->type == DriveCommand::Value) {
    // A value's width is the parameter's, when the device's table knows the
    // address; a frame of the other width is no value of that parameter.
    Param* p = table ? table->FindPtrByAddress(d->address) : nullptr;
    if (p && p->is32 != is32) return false;
    // With no parameter to ask, only data[3..4] count.
    if (!p) is32 = false;
  }
  if (is32 && f.len == 7) {
    d->value = int(uint32_t(f.data[3]) | uint32_t(f.data[4]) << 8 | uint32_t(f.data[5]) << 16 |
                   uint32_t(f.data[6]) << 24);
  } else {
    d->value = int16_t(uint16_t(f.data[3] | f.data[4] << 8));
  }
  d->shortReply = 0;
  return true;
}

int FindCANSlot(const VDispatcherCAN* channel, int node) {
  for (int s = 0; s < DeviceTable::Slots; s++) {
    Device* dev = DeviceTable::At(s);
    if (dev && dev->port && dev->port->node == node && dev->port->GetCANDispatcher() == channel)
      return s;
  }
  return 256;
}

bool ReceiveCANFrame(VDispatcherCAN* channel, const CANPacket& frame, const std::atomic<bool>* stop) {
  CANAddress a = DecodeCANId(&frame.id);
  if (a.function != kCANFunctionCommand && a.function != kCANFunctionReply) return false;
  // The table is read under the registry's lock, the same lock under which
  // slots change; the deliveries run after it is let go. A reply that does
  // not fit its type is not dispatched.
  return DispatchReplyPrepared(nullptr, [&](int* slot, Datagram* d) {
    if (stop && stop->load()) return false;
    d->type = frame.data[0];
    d->rawLength = 0;
    *slot = FindCANSlot(channel, a.source);
    Device* dev = *slot < DeviceTable::Slots ? DeviceTable::At(*slot) : nullptr;
    return DecodeCANReply(frame, d, dev ? dev->table : nullptr);
  });
}
