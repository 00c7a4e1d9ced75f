/*
 * Probes the CAN bus behind each listed gateway, opening it for the probe and closing it
 * afterward, and reports gateways with no answering node.
 */
#include "discovery/GatewayCANStage.h"

#include <string>

#include "core/MessageLog.h"
#include "core/Port.h"
#include "discovery/CANEnumerator.h"
#include "discovery/CANProbe.h"
#include "transport/can/RetranslatorCAN.h"
#include "transport/can/RetranslatorList.h"

namespace {
constexpr int kGatewayPauseMs = 1000;
}

void ScanGatewayCANBuses(CANEnumerator& enumerator, const CANPlacer& place) {
  for (int i = 0; i < Retranslators.Count(); i++) {
    RetranslatorCAN* gateway = Retranslators.At(i);
    // Cleared for each gateway so answers from the previous bus are not placed again behind this
    // one.
    enumerator.Reset();
    gateway->Open();
    int answered = 0;
    ProbeCANChannel(gateway, kGatewayPauseMs, enumerator, place, gateway, &answered);
    if (answered == 0) {
      char name[64] = {};
      if (gateway->Carrier()) gateway->Carrier()->GetName(name);
      // Ensures termination even if the name fills the buffer.
      name[sizeof name - 1] = 0;
      DllMessages.Push(std::string("No devices connected to gateway ") + name);
    }
    gateway->Close();
  }
}

void GatewayCANStage::Run(DeviceScan& scan, CANEnumerator& enumerator) {
  ScanGatewayCANBuses(enumerator, PlacerOf(scan));
}
