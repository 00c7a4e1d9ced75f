#include "transport/can/CANReply.h"

#include "core/Device.h"
#include "core/DeviceTable.h"
#include "core/Param.h"
#include "core/ParamTable.h"
#include "core/ReplyLength.h"
#include "core/Port.h"
#include "core/RequestRegistry.h"
#include "transport/can/CANId.h"

namespace {
int Value16(const CANPacket& f) { return int16_t(uint16_t(f.data[3] | f.data[4] << 8)); }

int Value32(const CANPacket& f) {
  return int(uint32_t(f.data[3]) | uint32_t(f.data[4]) << 8 | uint32_t(f.data[5]) << 16 | uint32_t(f.data[6]) << 24);
}
}  // namespace

bool DecodeCANReply(CANPacket f, Datagram* d, ParamTable* table) {
  if (f.len < 1 || f.len > 8) return false;
  if (d->type == DriveCommand::Value) {
    // A value is as wide as the first table entry at its address (16 bits
    // when no table knows it). The frame must hold the bytes that width
    // reads; drives that send more are read at the table's width.
    if (f.len < 3) return false;
    d->address = f.data[1] * 256 + f.data[2];
    Param* p = table ? table->FindPtrByAddress(d->address) : nullptr;
    const bool is32 = p && p->is32;
    if (f.len < (is32 ? 7 : 5)) return false;
    d->value = is32 ? Value32(f) : Value16(f);
    d->shortReply = 0;
    return true;
  }
  if (!ReplyLengthFits(d->type, f.len - 1)) return false;
  if (f.len == 1) {
    d->address = -1;
    d->value = -1;
    d->shortReply = 1;
    return true;
  }
  d->address = f.data[1] * 256 + f.data[2];
  d->value = f.len == 7 ? Value32(f) : Value16(f);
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
