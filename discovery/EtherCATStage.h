#pragma once

class DeviceScan;

// Scan stage 5: for each EtherCAT master in turn, its mailbox thread is
// stopped and the ports of the previous scan released; the slaves are
// counted, each is brought up to PREOP (station = position + 1) and gets a
// device, and the mailbox thread runs again when slaves were counted. A
// slave that fails its bring-up costs no slot. The stage stops bringing up
// slaves once the device table is full.
//
// Threads: the scan's thread; the masters' receive threads deliver the
// answers.
class EtherCATStage {
 public:
  static void Run(DeviceScan& scan);
};
