#pragma once
#include <string>

class Device;
class Port;

// One run of EnumDevices: throws away the devices of the previous scan,
// runs the stages in their fixed order and places one Device per drive found
// in DeviceTable from slot 0 upwards. The stages live in files of their own
// (SerialStage, ...) and place their devices through this object.
//
// Threads: runs on the host's calling thread while no other export runs;
// receive threads read DeviceTable meanwhile, which is why devices enter and
// leave it only through DeviceTable::Place and DeviceTable::Retire (both under
// the request registry's lock).
class DeviceScan {
 public:
  explicit DeviceScan(bool closeAfterProbe);
  // The whole scan; the number of devices placed.
  int Run();

  // Where every device's description file is looked for: the folder of the
  // host executable, or $VEXO_DEVICE_DIR when set, followed by "/tree*.dev".
  static std::string DevicePattern();

  // Placing a device: a new Device for the next free slot, bound to port
  // (the device holds one reference) and stored in DeviceTable. Null when the
  // table is full; then the port is left to the caller.
  Device* PlaceNew(Port* port);
  // The device just placed becomes permanent: the next free slot moves on.
  void Keep();
  // The device just placed is withdrawn: retired (closing and releasing its
  // port) and its slot is free again.
  void Withdraw();

  int NextSlot() const { return nextSlot; }
  bool Full() const;
  bool CloseAfterProbe() const { return closeAfterProbe; }
  const std::string& Pattern() const { return pattern; }

 private:
  void Prepare();

  const bool closeAfterProbe;
  std::string pattern;
  int nextSlot = 0;
};
