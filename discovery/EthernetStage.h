#pragma once

class DeviceScan;
class UDPSocket;

// The discovery object of a scan: made when the scan starts (so its answer
// port is bound before the broadcast), used and deleted by the Ethernet
// stage. Null outside a scan.
extern UDPSocket* DiscoverySocket;

// Scan stage 3: one UDP discovery cycle, then one Ethernet port per answer
// in the order of the answers. A drive that answers as a gateway (type 2)
// gets no device: its port becomes the carrier of a new RetranslatorCAN in
// Retranslators (its nodes are found in stage 4). Ports are not opened.
//
// Threads: the scan's thread. The discovery's receive and timer threads
// fill its list and UDPAnswerCount meanwhile; the stage reads them after a
// pause of 1500 ms that outlasts the discovery's 1000 ms cycle.
class EthernetStage {
 public:
  static constexpr int PauseMs = 1500;
  // Scan preparation: a discovery object left from before goes, a new one
  // starts listening.
  static void Prepare();
  static void Run(DeviceScan& scan);
  // The library's unload: the discovery and every gateway carrier whose
  // gateway is gone are deleted (their threads joined).
  static void Retire();
};
