// CAN reply frames of any content, decoded for a device whose parameter
// table holds 16- and 32-bit entries: a value is decoded at the width of the
// first entry at its address (16 bits for an address the table does not
// know) from a frame that holds that many value bytes, never from bytes
// beyond the frame's length, and other reply types only from lengths they
// allow. The same frames then come from that
// device's node through a CAN receive thread's steps (the slot found by
// node and channel, the table taken from the device) and reach a handler
// of the device's slot with exactly the decoded value.
#include <cstdint>
#include <cstring>

#include "core/CANAddress.h"
#include "core/CANPacket.h"
#include "core/Datagram.h"
#include "core/Device.h"
#include "core/DeviceTable.h"
#include "core/Param.h"
#include "core/ParamTable.h"
#include "core/ReplyLength.h"
#include "core/RequestHandler.h"
#include "core/RequestRegistry.h"
#include "core/ScriptInterpreter.h"
#include "transport/can/CANId.h"
#include "transport/can/CANReply.h"
#include "transport/can/PortCAN.h"
#include "fuzz/FuzzChannel.h"

namespace {
const char kDescription[] =
    "NAME=gain\nADDR=0x103\nSERVICE=0\nREADONLY=0\nBITS=16\nSTEP=0\nMACROS=0\n"
    "NAME=pos\nADDR=0x200\nSERVICE=1\nREADONLY=0\nBITS=32\nSTEP=16\nMACROS=0\n"
    "NAME=node\nADDR=0x35\nSERVICE=0\nREADONLY=0\nBITS=32\nSTEP=0\nMACROS=0\n"
    "NAME=twin\nADDR=0x200\nSERVICE=0\nREADONLY=0\nBITS=16\nSTEP=0\nMACROS=0\n";

// Takes the replies of the device's slot; each must carry what the decoder
// gave for its frame.
class Expect : public Requests::RequestHandler {
 public:
  void OnData(int slot, int address, double value, const unsigned char*, int rawLength) override {
    if (slot != 0 || rawLength != 0 || address != d.address || value != double(d.value)) __builtin_trap();
    taken++;
  }
  Datagram d;
  int taken = 0;
};

const int kNode = 3;

// A device on node 3 of the channel, in slot 0, with the table above.
void PlaceDevice(VDispatcherCAN* channel) {
  Device* device = new Device(0, nullptr);
  delete device->interpreter;
  delete device->table;
  device->table = new ParamTable(ParamTable::Text{kDescription, sizeof kDescription - 1});
  device->interpreter = new ScriptInterpreter(device, nullptr, device->table);
  device->BindPort(new PortCAN(kNode, channel));
  DeviceTable::Place(0, device);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static ParamTable table(ParamTable::Text{kDescription, sizeof kDescription - 1});
  static FuzzChannel channel;
  static Expect expect;
  static bool placed = [] {
    PlaceDevice(&channel);
    PendingRequests.Register(-1, -1, &expect, 0);
    return true;
  }();
  (void)placed;
  for (size_t at = 0; at + sizeof(CANPacket) <= size; at += sizeof(CANPacket)) {
    CANPacket f;
    memcpy(&f, data + at, sizeof f);
    // Addresses the table holds come up often.
    static const int kAddresses[] = {0x103, 0x200, 0x35, 0x1234};
    int address = kAddresses[f.reserved[0] % 4];
    f.data[1] = uint8_t(address >> 8);
    f.data[2] = uint8_t(address);
    CANPacket before = f;
    Datagram d;
    d.type = f.data[0];
    bool fits = DecodeCANReply(f, &d, &table);
    if (memcmp(&before, &f, sizeof f) != 0) __builtin_trap();
    // The same frame from the device's node, through the receive steps.
    CANPacket fromNode = f;
    fromNode.id = EncodeCANId(CANAddress{uint8_t(kNode), 0, 14});
    expect.d = d;
    int taken = expect.taken;
    if (ReceiveCANFrame(&channel, fromNode) != fits) __builtin_trap();
    if (expect.taken != taken + (fits ? 1 : 0)) __builtin_trap();
    const Param* p = table.FindPtrByAddress(address);
    bool holds = f.data[0] == 6 ? f.len >= ((p && p->is32) ? 7 : 5) : ReplyLengthFits(f.data[0], f.len - 1);
    if (fits != (f.len >= 1 && f.len <= 8 && holds)) __builtin_trap();
    if (!fits) continue;
    if (f.len == 1) {
      if (!d.shortReply || d.address != -1 || d.value != -1) __builtin_trap();
      continue;
    }
    if (d.shortReply || d.address != address) __builtin_trap();
    uint32_t v32 = uint32_t(f.data[3]) | uint32_t(f.data[4]) << 8 | uint32_t(f.data[5]) << 16 |
                   uint32_t(f.data[6]) << 24;
    int v16 = int16_t(uint16_t(f.data[3] | f.data[4] << 8));
    if (f.data[0] == 6) {
      if (d.value != ((p && p->is32) ? int(v32) : v16)) __builtin_trap();
    } else if (d.value != (f.len == 7 ? int(v32) : v16)) {
      __builtin_trap();
    }
  }
  return 0;
}
