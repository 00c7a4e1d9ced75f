#pragma once
#include "discovery/CANProbe.h"

class CANEnumerator;
class DeviceScan;

// Scan stage 2: the nodes of local adapter channel 1, then of channel 2,
// each probed for 500 ms when either channel is open.
void ScanLocalCANChannels(CANEnumerator& enumerator, const CANPlacer& place);

class LocalCANStage {
 public:
  static void Run(DeviceScan& scan, CANEnumerator& enumerator);
};
