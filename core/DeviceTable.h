#pragma once

class Device;
namespace Requests {
class Request;
}

// The 16 device slots and the wait-step subscription of each.
//
// Threads: scans, InitParser and AddDevice change the table while no other
// export runs. Receive threads read it under the request registry's lock
// (CAN slot look-up) or from a stream subscription's delivery; every change
// of an entry is made under that lock, and Retire removes the device's
// subscriptions (waiting for deliveries in flight) before it deletes the
// device, so a reply never reaches a device that is being deleted.
class DeviceTable {
 public:
  static constexpr int Slots = 16;
  // The device of a handle (1 to 16), or null.
  static Device* Get(int handle);
  // The device in slot 0 to 15, or null.
  static Device* At(int slot);
  // Puts the device in its slot (an empty one).
  static void Place(int slot, Device* device);
  static int FirstFreeSlot();  // -1 when full
  // Removes the device of a slot: unregisters its stream and wait-step
  // subscriptions, empties the slot, then deletes the device.
  static void Retire(int slot);
  static void RetireAll();

  // Wait-step subscription of a slot (replaces and removes an older one).
  static void SetWaitStep(int slot, Requests::Request* request);
  static void ClearWaitStep(int slot);
  static Requests::Request* WaitStep(int slot);
};

inline Device* GetDevice(int handle) { return DeviceTable::Get(handle); }
