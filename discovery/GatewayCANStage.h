#pragma once
#include "discovery/CANProbe.h"

class CANEnumerator;
class DeviceScan;

// Scan stage 4: the nodes behind every gateway of Retranslators, in list
// order, each bus probed for 1000 ms with the carrier open. A gateway where
// no node answers queues "No devices connected to gateway " and the
// carrier's name in DllMessages. Each node placed adds a reference to the
// carrier. The carrier is closed after its probe.
void ScanGatewayCANBuses(CANEnumerator& enumerator, const CANPlacer& place);

class GatewayCANStage {
 public:
  static void Run(DeviceScan& scan, CANEnumerator& enumerator);
};
