#include "tests/support/DeviceFixture.h"

#include <string>

Device* DeviceFixture::Make(int slot, TestPort** portOut) {
  std::string pattern = std::string(VEXO_FIXTURES) + "/core_device/tree*.dev";
  Device* d = new Device(slot, pattern.c_str());
  TestPort* p = new TestPort(slot);
  d->BindPort(p);
  DeviceTable::Place(slot, d);
  if (portOut) *portOut = p;
  return d;
}

void DeviceFixture::SetUp() {
  device = Make(0, &port);
  port->SetResponder(drive.Responder());
}

void DeviceFixture::TearDown() {
  // Responders of a test may point at its locals: none may run on Close.
  if (DeviceTable::At(0) == device) port->SetResponder(nullptr);
  DeviceTable::RetireAll();
}
