/*
 * Probes the nodes of local channels CANChannels[0] and then CANChannels[1] for 500 ms each,
 * resetting the enumerator before each probe.
 */
#include "discovery/LocalCANStage.h"

#include "core/CANExports.h"
#include "discovery/CANEnumerator.h"
#include "discovery/CANProbe.h"
#include "transport/can/DispatcherCAN.h"

namespace {
constexpr int kLocalPauseMs = 500;

// Null, or any channel that is not a local DispatcherCAN, counts as closed.
bool IsOpen(VDispatcherCAN* ch) {
  DispatcherCAN* local = dynamic_cast<DispatcherCAN*>(ch);
  return local && local->IsOpen();
}
}  // namespace

void ScanLocalCANChannels(CANEnumerator& enumerator, const CANPlacer& place) {
  if (!IsOpen(CANChannels[0]) && !IsOpen(CANChannels[1])) return;
  enumerator.Reset();
  ProbeCANChannel(CANChannels[0], kLocalPauseMs, enumerator, place);
  enumerator.Reset();
  ProbeCANChannel(CANChannels[1], kLocalPauseMs, enumerator, place);
}

void LocalCANStage::Run(DeviceScan& scan, CANEnumerator& enumerator) {
  ScanLocalCANChannels(enumerator, PlacerOf(scan));
}
