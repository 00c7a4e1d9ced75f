#pragma once
#include <functional>
#include <vector>

class CANEnumerator;
class VDispatcherCAN;
class Port;
class RetranslatorCAN;
class DeviceScan;

// Places a device on a new port at the next free slot; false when the table
// is full (the port is then left to the caller).
using CANPlacer = std::function<bool(Port* port)>;

// Probing one CAN channel: the read of parameter 53 goes to every node, the
// answers gather for pauseMs, and each node found (ascending) becomes a
// device at the next free slot with a CAN-node port on the channel.
// Placing stops when the table is full; nothing is written beyond it.
// Returns the node numbers placed; *answered (when given) is how many
// different nodes answered. When the channel is a gateway, its carrier takes
// one more reference per node placed.
std::vector<int> ProbeCANChannel(VDispatcherCAN* channel, int pauseMs, CANEnumerator& enumerator,
                                 const CANPlacer& place, RetranslatorCAN* gateway = nullptr,
                                 int* answered = nullptr);

// The probe's bytes: command 5 (read) of address 0x0035, no value bytes.
extern const unsigned char kCANProbe[3];

// The placer of a scan: its next free slot, kept once placed.
CANPlacer PlacerOf(DeviceScan& scan);
