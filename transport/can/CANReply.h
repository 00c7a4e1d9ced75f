#pragma once
#include <atomic>

#include "core/Datagram.h"
#include "core/CANPacket.h"

class ParamTable;
class VDispatcherCAN;

// Fills address, value and the short-reply flag of d (whose type the caller
// set) from a drive's reply frame. A value is as wide as the first entry of
// table (may be null: 16 bits) at its address; its frame must hold that
// many value bytes, and a longer one is read at that width. Other reply
// types keep the lengths ReplyLengthFits allows. False, with nothing to
// dispatch, for a frame that does not hold what its type reads.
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
