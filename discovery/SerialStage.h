#pragma once

class DeviceScan;

// The serial stage of the scan: every port that the serial-port list names
// after a Silicon Labs USB-serial driver is opened and probed; a drive that
// answers "st3" keeps its device. Its "ip16" tells a gateway drive (2) from a
// plain drive.
//
// Threads: the scan's thread; the probe's replies arrive on the port's
// receive thread and reach the waiting read through the request registry.
class SerialStage {
 public:
  static void Run(DeviceScan& scan);

 private:
  static void Probe(DeviceScan& scan, const char* portName);
};
