#include "discovery/SerialStage.h"

#include <cstring>

#include "core/Device.h"
#include "core/Param.h"
#include "discovery/DeviceScan.h"
#include "platform/Clock.h"
#include "platform/SerialPortList.h"
#include "transport/can/RetranslatorCAN.h"
#include "transport/can/RetranslatorList.h"
#include "transport/serial/PortUSB.h"

void SerialStage::Run(DeviceScan& scan) {
  SerialPortList list;
  if (!list.Open()) return;  // no port list: no serial drive
  char name[256], data[256];
  for (int index = 0; !scan.Full(); index++) {
    unsigned nameLen = sizeof name, dataLen = sizeof data;
    if (list.EnumValue(index, name, &nameLen, data, &dataLen) != SerialPortList::Ok) break;
    if (!std::strstr(name, "\\Device\\Silabser") && !std::strstr(name, "\\Device\\slabser")) continue;
    Probe(scan, data);
  }
}

void SerialStage::Probe(DeviceScan& scan, const char* portName) {
  PortUSB* port = new PortUSB(scan.NextSlot(), portName);
  Device* device = scan.PlaceNew(port);
  if (!device) {
    delete port;
    return;
  }
  if (port->Open() != 0) {
    scan.Withdraw();  // the port is released with its device; the slot stays free
    return;
  }
  Clock::SleepMs(100);
  double value = 0;
  if (device->ReadVal("st3", &value) != 0) {
    scan.Withdraw();  // no drive answers: closed, released, slot free
    return;
  }
  double kind = 0;
  const bool gateway = device->ReadVal("ip16", &kind) == 0 && TruncToInt(kind) == 2;
  if (gateway) {
    // The drive keeps its device and carries its CAN bus; its port stays
    // open for the gateway stage, which closes it after the probe.
    Retranslators.Add(new RetranslatorCAN(port));
  } else if (scan.CloseAfterProbe()) {
    port->Close();
  }
  scan.Keep();
}
