/*
 * Converts each streamed value of one parameter through its device's interpreter and hands the
 * result to the host callback. OnData takes the slot's conversion lock around Convert, which looks
 * up the device and the parameter at address_, stores the raw value and runs the conversion. The
 * callback runs only after the lock is released, and not at all when the lookup fails.
 */
#include "core/StreamSubscription.h"

#include <mutex>

#include "core/Device.h"
#include "core/DeviceTable.h"
#include "core/Param.h"
#include "core/ParamTable.h"
#include "core/ScriptInterpreter.h"

namespace Requests {
namespace {
std::mutex& ConversionLock(int slot) {
  static std::mutex locks[DeviceTable::Slots + 1];
  // Slots outside 0 to Slots-1 all share the one extra lock at the end of the array.
  return locks[slot >= 0 && slot < DeviceTable::Slots ? slot : DeviceTable::Slots];
}
}  // namespace

StreamSubscription::StreamSubscription(int slot, int address, HostCallback callback)
    : slot_(slot), address_(address), callback_(callback) {}

bool StreamSubscription::Convert(int raw, double* result) const {
  Device* device = DeviceTable::At(slot_);
  if (!device || !device->table || !device->interpreter) return false;
  int i = device->table->FindByAddress(address_);
  if (i < 0) return false;
  Param* p = device->table->At(i);
  p->SetRaw(raw);
  // "val" of the table stays as it is: a host thread may be using it.
  device->interpreter->Convert(p->name, result);
  return true;
}

void StreamSubscription::OnData(int slot, int address, double value, const unsigned char* raw, int rawLength) {
  double converted = 0;
  {
    std::lock_guard<std::mutex> g(ConversionLock(slot_));
    if (!Convert(int(value), &converted)) return;
  }
  if (callback_) callback_(slot, address, converted, raw, rawLength);
}

}  // namespace Requests
