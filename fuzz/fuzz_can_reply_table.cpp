// CAN reply frames of any content, decoded for a device whose parameter
// table holds 16- and 32-bit entries: a value is decoded only from a frame
// of its parameter's width (16 bits for an address the table does not
// know), never from bytes beyond the frame's length, and other reply types
// only from lengths they allow.
#include <cstdint>
#include <cstring>

#include "core/Datagram.h"
#include "core/Param.h"
#include "core/ParamTable.h"
#include "core/ReplyLength.h"
#include "transport/can/CANPacket.h"
#include "transport/can/CANReply.h"

namespace {
const char kDescription[] =
    "NAME=gain\nADDR=0x103\nSERVICE=0\nREADONLY=0\nBITS=16\nSTEP=0\nMACROS=0\n"
    "NAME=pos\nADDR=0x200\nSERVICE=1\nREADONLY=0\nBITS=32\nSTEP=16\nMACROS=0\n"
    "NAME=node\nADDR=0x35\nSERVICE=0\nREADONLY=0\nBITS=32\nSTEP=0\nMACROS=0\n"
    "NAME=twin\nADDR=0x200\nSERVICE=0\nREADONLY=0\nBITS=16\nSTEP=0\nMACROS=0\n";
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static ParamTable table(ParamTable::Text{kDescription, sizeof kDescription - 1});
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
    bool lengthFits = f.len >= 1 && f.len <= 8 && ReplyLengthFits(f.data[0], f.len - 1);
    if (fits && !lengthFits) __builtin_trap();
    if (!fits) continue;
    if (f.len == 1) {
      if (!d.shortReply || d.address != -1 || d.value != -1) __builtin_trap();
      continue;
    }
    if (d.shortReply || d.address != address) __builtin_trap();
    const Param* p = table.FindPtrByAddress(address);
    uint32_t v32 = uint32_t(f.data[3]) | uint32_t(f.data[4]) << 8 | uint32_t(f.data[5]) << 16 |
                   uint32_t(f.data[6]) << 24;
    int v16 = int16_t(uint16_t(f.data[3] | f.data[4] << 8));
    if (f.data[0] == 6) {
      if (p && p->is32 != (f.len == 7)) __builtin_trap();
      if (d.value != ((p && p->is32) ? int(v32) : v16)) __builtin_trap();
    } else if (d.value != (f.len == 7 ? int(v32) : v16)) {
      __builtin_trap();
    }
  }
  return 0;
}
