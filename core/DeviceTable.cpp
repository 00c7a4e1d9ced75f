#include "core/DeviceTable.h"

#include <vector>

#include "core/Device.h"
#include "core/Param.h"
#include "core/ParamTable.h"
#include "core/RequestRegistry.h"

namespace {
Device* devices[DeviceTable::Slots];
Requests::Request* waitSteps[DeviceTable::Slots];

bool ValidSlot(int slot) { return slot >= 0 && slot < DeviceTable::Slots; }
}  // namespace

Device* DeviceTable::Get(int handle) {
  if (handle < 1 || handle > Slots) return nullptr;
  return devices[handle - 1];
}

Device* DeviceTable::At(int slot) { return ValidSlot(slot) ? devices[slot] : nullptr; }

void DeviceTable::Place(int slot, Device* device) {
  if (!ValidSlot(slot)) return;
  PendingRequests.Lock();
  devices[slot] = device;
  PendingRequests.Unlock();
}

int DeviceTable::FirstFreeSlot() {
  for (int i = 0; i < Slots; i++)
    if (!devices[i]) return i;
  return -1;
}

void DeviceTable::Retire(int slot) {
  if (!ValidSlot(slot)) return;
  // Unlinked under the lock, removed after it: Remove waits for deliveries
  // still running outside the lock, which may need the lock themselves.
  std::vector<Requests::Request*> gone;
  PendingRequests.Lock();
  Device* device = devices[slot];
  if (device && device->table) {
    for (int i = 0; i < device->table->Count(); i++) {
      Param* p = device->table->At(i);
      if (p && p->stream) {
        PendingRequests.Unregister(p->stream);
        gone.push_back(p->stream);
        p->stream = nullptr;
      }
    }
  }
  // The slot's wait-step subscription names the slot, not the device: a new
  // device in this slot must not inherit it.
  if (waitSteps[slot]) {
    PendingRequests.Unregister(waitSteps[slot]);
    gone.push_back(waitSteps[slot]);
    waitSteps[slot] = nullptr;
  }
  PendingRequests.Unlock();
  // Once these return no conversion or callback of the device is running,
  // and none starts: only then does the slot empty (a conversion reads it
  // without the lock).
  for (Requests::Request* r : gone) PendingRequests.Remove(r);
  PendingRequests.Lock();
  if (devices[slot] == device) devices[slot] = nullptr;
  PendingRequests.Unlock();
  delete device;
}

void DeviceTable::RetireAll() {
  for (int i = 0; i < Slots; i++) Retire(i);
}

void DeviceTable::SetWaitStep(int slot, Requests::Request* request) {
  if (!ValidSlot(slot)) return;
  PendingRequests.Lock();
  Requests::Request* old = waitSteps[slot];
  waitSteps[slot] = request;
  PendingRequests.Unlock();
  PendingRequests.Remove(old);
}

void DeviceTable::ClearWaitStep(int slot) { SetWaitStep(slot, nullptr); }

Requests::Request* DeviceTable::WaitStep(int slot) { return ValidSlot(slot) ? waitSteps[slot] : nullptr; }
