#pragma once
#include "discovery/CANProbe.h"

class CANEnumerator;
class DeviceScan;

// The last scan stage: the transport server found by DNS service discovery,
// resolved in the naming service on its host, asked for its channels; one
// remote channel per channel offered (at most 52; the channels of an
// earlier scan are retired first), each probed for 500 ms like a local
// channel. Every failure on the way ends the stage (every remote call is
// bounded by the ORB's time-outs); devices placed so far stay.
//
// Threads: the scan's thread; the channels' receive threads deliver the
// probe answers to the enumerator meanwhile.
class RemoteStage {
 public:
  static constexpr int PauseMs = 500;
  static void Run(DeviceScan& scan, CANEnumerator& enumerator);
};

// The stage's work with a placer of its own; closeAfterProbe makes every
// channel inactive after its probe. Gives the number of channels made (-1
// when no server was reached).
int ScanRemoteServer(CANEnumerator& enumerator, const CANPlacer& place, bool closeAfterProbe);
