#include "discovery/CANProbe.h"

#include "core/Port.h"
#include "discovery/CANEnumerator.h"
#include "discovery/DeviceScan.h"
#include "platform/Clock.h"
#include "transport/can/CANAddress.h"
#include "transport/can/PortCAN.h"
#include "transport/can/RetranslatorCAN.h"
#include "transport/can/VDispatcherCAN.h"

const unsigned char kCANProbe[3] = {0x05, 0x00, 0x35};

std::vector<int> ProbeCANChannel(VDispatcherCAN* channel, int pauseMs, CANEnumerator& enumerator,
                                 const CANPlacer& place, RetranslatorCAN* gateway) {
  std::vector<int> placed;
  if (!channel) return placed;
  channel->Send(kCANNodeAll, kCANProbe, 3);  // a closed channel simply finds nothing
  Clock::SleepMs(pauseMs);
  enumerator.Sort();
  for (int node : enumerator.Ids()) {
    PortCAN* port = new PortCAN(node, channel);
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
