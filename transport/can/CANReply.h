#pragma once
#include <atomic>

#include "core/Datagram.h"
#include "core/CANPacket.h"

class ParamTable;
class VDispatcherCAN;

// Fills address, value and the short-reply flag of d (whose type the caller
// set) from a drive's reply frame; table (may be null) tells whether a
// value's parameter is 32 bits wide. False, with nothing to dispatch, when
// the frame's length does not fit the reply type (ReplyLengthFits; a value
// of a parameter the table knows must also have the parameter's width).
bool DecodeCANReply(CANPacket frame, Datagram* d, ParamTable* table);

// The device slot of a reply from node on channel: the lowest slot whose
// device has a CAN-node port of that node on that channel, else 256.
// Caller holds the request registry's lock (the device table is read).
int FindCANSlot(const VDispatcherCAN* channel, int node);

// The steps every CAN receive thread runs for one frame read on channel:
// replies (functions 13 and 14) are decoded and dispatched without a source
// port; other frames, and replies that do not fit their type, are ignored.
// Returns true when the frame was dispatched. stop (may be null) is read
// under the registry's lock: once set, nothing is dispatched and channel is
// not used (its owner may be gone).
bool ReceiveCANFrame(VDispatcherCAN* channel, const CANPacket& frame, const std::atomic<bool>* stop = nullptr);
