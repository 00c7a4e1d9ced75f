/*
 * Probes one CAN channel by broadcasting a read to every node, waiting, then placing one CAN-node
 * port per sorted answer through a placer callback. PlacerOf builds a placer that places into a
 * scan's next free slot and keeps it.
 */
#include "discovery/CANProbe.h"

#include "core/Port.h"
#include "discovery/CANEnumerator.h"
#include "discovery/DeviceScan.h"
#include "platform/Clock.h"
#include "core/CANAddress.h"
#include "transport/can/PortCAN.h"
#include "transport/can/RetranslatorCAN.h"
#include "core/VDispatcherCAN.h"

const unsigned char kCANProbe[3] = {0x05, 0x00, 0x35};

std::vector<int> ProbeCANChannel(VDispatcherCAN* channel, int pauseMs, CANEnumerator& enumerator,
                                 const CANPlacer& place, RetranslatorCAN* gateway, int* answered) {
  std::vector<int> placed;
  if (answered) *answered = 0;
  if (!channel) return placed;
  channel->Send(kCANNodeAll, kCANProbe, 3);  // a closed channel simply finds nothing
  Clock::SleepMs(pauseMs);
  // Sorted and taken in one step: a late answer cannot slip in out of order.
  const std::vector<int> nodes = enumerator.Sort();
  if (answered) *answered = int(nodes.size());
  for (int node : nodes) {
    PortCAN* port = new PortCAN(node, channel);
    // A refused placement means the table is full, so the unplaced port is deleted here and the
    // remaining nodes are skipped.
    if (!place(port)) {
      delete port;
      break;
    }
    if (gateway) gateway->AddNodeReference();
    placed.push_back(node);
  }
  return placed;
}

CANPlacer PlacerOf(DeviceScan& scan) {
  return [&scan](Port* port) {
    if (!scan.PlaceNew(port)) return false;
    scan.Keep();
    return true;
  };
}
