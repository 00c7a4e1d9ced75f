// What the master puts on the wire, byte for byte, against the layouts its
// slaves expect: the SyncManager block of the bring-up and the headers of
// the firmware transfer (block, verify, start). Expected bytes are written
// out here, never taken from the code that sends them.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "ethercat/PortEtherCAT.h"
#include "tests/ethercat/SegmentFixture.h"
#include "tests/ethercat/SegmentLoop.h"
#include "tests/support/Hex.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Slice(const Bytes& b, size_t from, size_t to) { return Bytes(b.begin() + long(from), b.begin() + long(to)); }

uint16_t Ado(const Bytes& f) { return uint16_t(f[20] | f[21] << 8); }

// A segment of three simulated slaves, counted; the port of station 3 is
// brought up by the test.
class WireBytes : public SegmentTest {
 protected:
  WireBytes() : SegmentTest(3, /*checkRefusals=*/false) {}
};

TEST_F(WireBytes, BringUpWritesTheSyncManagerBlock) {
  port = new PortEtherCAT(&seg.loop->master, 3);
  std::vector<Bytes> sm;
  for (const Bytes& f : seg.loop->Sent())
    if (f[16] == 5 && Ado(f) == 0x0800) sm.push_back(f);
  ASSERT_EQ(1u, sm.size());
  const Bytes& f = sm[0];
  const Bytes expected = {
      // Ethernet: broadcast, the master's address, EtherType 0x88A4
      0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFC, 0x75, 0x16, 0x56, 0xDA, 0x97, 0x88, 0xA4,
      // EtherCAT header: 32 + 12 bytes, type 1
      0x2C, 0x10,
      // FPWR, index, ADP station 3, ADO 0x0800, length 32, IRQ
      0x05, f[17], 0x03, 0x00, 0x00, 0x08, 0x20, 0x00, 0x00, 0x00,
      // SM0: 0x1000, 128 bytes, control 0x26, status 0, enabled, PDI 0
      0x00, 0x10, 0x80, 0x00, 0x26, 0x00, 0x01, 0x00,
      // SM1: 0x1400, 128 bytes, control 0x22, status 0, enabled, PDI 0
      0x00, 0x14, 0x80, 0x00, 0x22, 0x00, 0x01, 0x00,
      // SM2 and SM3: disabled
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      // working counter
      0x00, 0x00};
  EXPECT_EQ(Hex(expected), Hex(f));
}

// The firmware transfer of a 300-byte file to station 3: blocks of 28, 28
// and 19 words, each read back, then the start message.
TEST_F(WireBytes, FirmwareHeadersCarryLengthStationAndCounts) {
  port = new PortEtherCAT(&seg.loop->master, 3);
  std::string path = NewTempFile("fw-wire");
  Bytes file = PatternBytes(300);
  ASSERT_TRUE(WriteBytesFile(path, file));
  seg.loop->ClearSent();
  EXPECT_EQ(0, port->UploadFirmware(path.c_str()));
  remove(path.c_str());

  struct Header {
    const char* what;
    Bytes bytes0to15;
    size_t fileFrom, fileTo;  // the file bytes the message carries from byte 16
  };
  const Header expected[] = {
      {"block 1", {0x80, 0x00, 0x03, 0x00, 0x00, 0x0F, 0x03, 0x07, 0x00, 0x00, 0x01, 0x00, 0x09, 0x00, 0x1C, 0x00}, 0, 112},
      {"block 2", {0x80, 0x00, 0x03, 0x00, 0x00, 0x0F, 0x03, 0x07, 0x00, 0x00, 0x01, 0x00, 0x09, 0x00, 0x1C, 0x00}, 112,
       224},
      {"block 3", {0x5C, 0x00, 0x03, 0x00, 0x00, 0x0F, 0x03, 0x07, 0x00, 0x00, 0x01, 0x00, 0x09, 0x00, 0x13, 0x01}, 224,
       300},
      {"verify 1", {0x80, 0x00, 0x03, 0x00, 0x00, 0x0F, 0x03, 0x07, 0x00, 0x00, 0x01, 0x00, 0x0A, 0x00, 0x1C, 0x00}, 0, 0},
      {"verify 2", {0x80, 0x00, 0x03, 0x00, 0x00, 0x0F, 0x03, 0x07, 0x00, 0x00, 0x01, 0x00, 0x0A, 0x00, 0x1C, 0x00}, 0, 0},
      {"verify 3", {0x80, 0x00, 0x03, 0x00, 0x00, 0x0F, 0x03, 0x07, 0x00, 0x00, 0x01, 0x00, 0x0A, 0x00, 0x13, 0x01}, 0, 0},
      {"start", {0x10, 0x00, 0x03, 0x00, 0x00, 0x0F, 0x03, 0x07, 0x00, 0x00, 0x01, 0x00, 0x0D, 0x00, 0x00, 0x00}, 0, 0},
  };
  // Every mailbox write: FPWR to station 3, ADO 0x1000, all 128 bytes.
  std::vector<Bytes> messages;
  for (const Bytes& f : seg.loop->Sent()) {
    if (f[16] != 5 || Ado(f) != 0x1000) continue;
    SCOPED_TRACE(messages.size());
    EXPECT_EQ(Hex({0x03, 0x00, 0x00, 0x10, 0x80, 0x00}), Hex(Slice(f, 18, 24)));
    ASSERT_EQ(156u, f.size());
    messages.push_back(Slice(f, 26, 154));
  }
  ASSERT_EQ(sizeof expected / sizeof expected[0], messages.size());
  for (size_t i = 0; i < messages.size(); i++) {
    SCOPED_TRACE(expected[i].what);
    EXPECT_EQ(Hex(expected[i].bytes0to15), Hex(Slice(messages[i], 0, 16)));
    size_t n = expected[i].fileTo - expected[i].fileFrom;
    if (n == 0) continue;
    // The words go in file order, each as the file holds it (the trailing
    // 300 - 224 = 76 bytes are 19 whole words).
    EXPECT_EQ(Hex(Slice(file, expected[i].fileFrom, expected[i].fileTo)), Hex(Slice(messages[i], 16, 16 + n)));
  }
}

}  // namespace
