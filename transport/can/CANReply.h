#pragma once
#include "core/Datagram.h"
#include "core/CANPacket.h"

class ParamTable;
class VDispatcherCAN;

// Fills address, value and the short-reply flag of d from a drive's reply
// frame; table (may be null) tells whether the parameter is 32 bits wide.
void DecodeCANReply(CANPacket frame, Datagram* d, ParamTable* table);

// The device slot of a reply from node on channel: the lowest slot whose
// device has a CAN-node port of that node on that channel, else 256.
// Caller holds the request registry's lock (the device table is read).
int FindCANSlot(const VDispatcherCAN* channel, int node);

// The steps every CAN receive thread runs for one frame read on channel:
// replies (functions 13 and 14) are decoded and dispatched without a source
// port; other frames are ignored. Returns true when the frame was dispatched.
bool ReceiveCANFrame(VDispatcherCAN* channel, const CANPacket& frame);
