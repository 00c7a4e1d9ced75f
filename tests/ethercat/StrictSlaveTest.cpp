// The simulator's slave refuses what a drive refuses: a SyncManager block
// that is not the mailbox set-up, and mailbox messages whose header or fixed
// fields do not fit their opcode. The master's own bytes are checked
// elsewhere; here each rule is shown on the slave alone, with the right
// bytes accepted and one field changed refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "sim/DriveModel.h"
#include "sim/EtherCATSlave.h"
#include "tests/ethercat/SegmentLoop.h"
#include "tests/support/Hex.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The bring-up's SyncManager block: SM0 0x1000/128/0x26 enabled, SM1
// 0x1400/128/0x22 enabled, SM2 and SM3 zero.
const Bytes kSyncManagers = {0x00, 0x10, 0x80, 0x00, 0x26, 0x00, 0x01, 0x00, 0x00, 0x14, 0x80,
                             0x00, 0x22, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                             0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

// One slave at station 3 in INIT, SyncManagers not yet written.
class Rig {
 public:
  Rig() : slave(model) {
    EXPECT_TRUE(model.LoadDescription(FixtureDescription()));
    Write(0x0010, {0x03, 0x00});
    Write(0x0120, {0x01, 0x00});
  }
  bool Write(uint16_t ado, Bytes b) { return slave.Write(ado, b.data(), uint16_t(b.size())); }
  Bytes Read(uint16_t ado, uint16_t len) {
    Bytes b(len, 0);
    slave.Read(ado, b.data(), len);
    return b;
  }
  uint16_t Word(uint16_t ado) {
    Bytes b = Read(ado, 2);
    return uint16_t(b[0] | b[1] << 8);
  }
  // Writes the block and asks for PREOP; the AL status that follows.
  uint16_t ToPreop(const Bytes& sm) {
    Write(0x0800, sm);
    Write(0x0120, {0x02, 0x00});
    return Word(0x0130);
  }
  // A message as the master writes it: the whole 128-byte mailbox. The
  // slave's answer, or nothing when SM1 did not fill.
  Bytes Send(const Bytes& message) {
    Bytes m = message;
    m.resize(128, 0);
    Write(0x1000, m);
    if (Read(0x0808, 8)[5] == 0) return {};
    return Read(0x1400, 128);
  }
  sim::DriveModel model;
  sim::EtherCATSlave slave;
};

struct SyncManagerCase {
  const char* what;
  int offset;  // -1: the block as laid out
  uint8_t value;
  bool accepted;
};

TEST(StrictSlave, SyncManagerBlockOtherThanTheMailboxesRefusesPreop) {
  const SyncManagerCase cases[] = {
      {"as laid out", -1, 0, true},
      {"SM0 control 0x24 (read by the master)", 4, 0x24, false},
      {"SM0 control 0x22", 4, 0x22, false},
      {"SM1 control 0x26 (written by the master)", 12, 0x26, false},
      {"SM1 control 0x20 (buffered)", 12, 0x20, false},
      {"SM0 length 64", 2, 0x40, false},
      {"SM1 length 127", 10, 0x7F, false},
      {"SM0 length 384", 3, 0x01, false},
      {"SM0 start 0x1100", 1, 0x11, false},
      {"SM1 start 0x1000", 9, 0x10, false},
      {"SM0 not enabled", 6, 0x00, false},
      {"SM1 not enabled", 14, 0x00, false},
      {"SM2 enabled", 22, 0x01, false},
      {"SM3 given a length", 26, 0x08, false},
      // Status and PDI control belong to the slave: what the master writes
      // there is not judged.
      {"SM1 status byte", 13, 0x08, true},
      {"SM0 PDI control byte", 7, 0x01, true},
  };
  for (const SyncManagerCase& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    Bytes sm = kSyncManagers;
    if (c.offset >= 0) sm[size_t(c.offset)] = c.value;
    testing::internal::CaptureStderr();
    uint16_t status = rig.ToPreop(sm);
    // A drive command through a mailbox that is not set up is plain memory:
    // SM1 never fills.
    Bytes answer = rig.Send({0x16, 0x00, 0x01, 0x00, 0x00, 0x0F, 0x03, 0x07, 0x00, 0x00, 0x01, 0x00, 0x02, 0x05, 0x01,
                             0x23, 0x00, 0x00, 0x00, 0x00, 0x00});
    std::string err = testing::internal::GetCapturedStderr();
    if (c.accepted) {
      EXPECT_EQ(0x0002, status);
      EXPECT_EQ(0x0000, rig.Word(0x0134));
      EXPECT_EQ(0, rig.slave.Refusals());
      EXPECT_EQ("", err);
      ASSERT_FALSE(answer.empty());
      EXPECT_EQ(6, answer[12]);
    } else {
      EXPECT_EQ(0x0011, status);
      EXPECT_EQ(0x0016, rig.Word(0x0134));  // invalid mailbox configuration
      EXPECT_TRUE(answer.empty());
      EXPECT_EQ(2, rig.slave.Refusals());  // PREOP, then the mailbox write
      EXPECT_NE(std::string::npos, err.find("ecat slave 3: PREOP refused (AL status code 0x0016): SM")) << err;
      EXPECT_NE(std::string::npos, err.find("ecat slave 3: mailbox write ignored")) << err;
    }
  }
}

// Mailbox messages as the slave expects them, for station 3.
const Bytes kDriveCommand = {0x16, 0x00, 0x01, 0x00, 0x00, 0x0F, 0x03, 0x07, 0x00, 0x00, 0x01,
                             0x00, 0x02, 0x05, 0x01, 0x23, 0x00, 0x00, 0x00, 0x00, 0x00};
const Bytes kReportRequest = {0x16, 0x00, 0x01, 0x00, 0x00, 0x0F, 0x03, 0x07, 0x00, 0x00, 0x01, 0x00, 0x05, 0x05,
                              0x04, 0x09, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x72, 0x6F, 0x6F, 0x74};
// Two words, the last block.
const Bytes kBlock = {0x18, 0x00, 0x03, 0x00, 0x00, 0x0F, 0x03, 0x07, 0x00, 0x00, 0x01, 0x00,
                      0x09, 0x00, 0x02, 0x01, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
const Bytes kVerify = {0x80, 0x00, 0x03, 0x00, 0x00, 0x0F, 0x03, 0x07, 0x00, 0x00, 0x01, 0x00, 0x0A, 0x00, 0x02, 0x01};
const Bytes kStart = {0x10, 0x00, 0x03, 0x00, 0x00, 0x0F, 0x03, 0x07, 0x00, 0x00, 0x01, 0x00, 0x0D, 0x00, 0x00, 0x00};

Bytes With(Bytes m, size_t at, uint8_t v) {
  if (m.size() <= at) m.resize(at + 1, 0);
  m[at] = v;
  return m;
}

struct MessageCase {
  const char* what;
  Bytes before;   // sent first and accepted (a block for the verify cases)
  Bytes message;
  int answer;     // opcode of the answer when accepted; -1: refused
  uint16_t error;  // the mailbox error code when refused
};

TEST(StrictSlave, MailboxMessagesMustFitTheirOpcode) {
  const MessageCase cases[] = {
      {"drive command", {}, kDriveCommand, 6, 0},
      {"drive command, length 21", {}, With(kDriveCommand, 0, 0x15), -1, 0x0008},
      {"drive command, length 23", {}, With(kDriveCommand, 0, 0x17), -1, 0x0008},
      {"drive command, address of the station", {}, With(kDriveCommand, 2, 0x03), -1, 0x0005},
      {"drive command, address 0x0101", {}, With(kDriveCommand, 3, 0x01), -1, 0x0005},
      {"drive command, counter 1", {}, With(kDriveCommand, 5, 0x1F), -1, 0x0005},
      {"drive command, channel 1", {}, With(kDriveCommand, 4, 0x01), -1, 0x0005},
      {"drive command, type CoE", {}, With(kDriveCommand, 5, 0x03), -1, 0x0002},
      {"drive command, vendor 0x704", {}, With(kDriveCommand, 6, 0x04), -1, 0x0004},
      {"drive command, vendor type 2", {}, With(kDriveCommand, 10, 0x02), -1, 0x0004},
      {"drive command, byte 20 set", {}, With(kDriveCommand, 20, 0x01), -1, 0x0001},
      {"report request", {}, kReportRequest, 6, 0},
      {"report request, length 28", {}, With(kReportRequest, 0, 0x1C), -1, 0x0008},
      {"report request, address of the station", {}, With(kReportRequest, 2, 0x03), -1, 0x0005},
      {"report request, body byte 15", {}, With(kReportRequest, 15, 0x08), -1, 0x0001},
      {"report request, body byte 27", {}, With(kReportRequest, 27, 0x75), -1, 0x0001},
      {"firmware block", {}, kBlock, 11, 0},
      {"firmware block, length of three words", {}, With(kBlock, 0, 0x1C), -1, 0x0008},
      {"firmware block, length 128", {}, With(kBlock, 0, 0x80), -1, 0x0008},
      {"firmware block, address 1", {}, With(kBlock, 2, 0x01), -1, 0x0005},
      {"firmware block, 29 words", {}, With(With(kBlock, 0, 0x84), 14, 29), -1, 0x0008},
      {"firmware block, byte 13 set", {}, With(kBlock, 13, 0x01), -1, 0x0001},
      {"firmware block, last flag 2", {}, With(kBlock, 15, 0x02), -1, 0x0001},
      {"verify", kBlock, kVerify, 10, 0},
      {"verify, count 3", kBlock, With(kVerify, 14, 0x03), -1, 0x0001},
      {"verify, count 1", kBlock, With(kVerify, 14, 0x01), -1, 0x0001},
      {"verify, not last", kBlock, With(kVerify, 15, 0x00), -1, 0x0001},
      {"verify, byte 13 set", kBlock, With(kVerify, 13, 0x01), -1, 0x0001},
      {"verify, length 122", kBlock, With(kVerify, 0, 0x7A), -1, 0x0008},
      {"verify, length of the block", kBlock, With(kVerify, 0, 0x18), -1, 0x0008},
      {"verify, address 1", kBlock, With(kVerify, 2, 0x01), -1, 0x0005},
      {"verify with no block sent", {}, kVerify, -1, 0x0001},
      {"start", {}, kStart, 13, 0},
      {"start, length 128", {}, With(kStart, 0, 0x80), -1, 0x0008},
      {"start, length 12", {}, With(kStart, 0, 0x0C), -1, 0x0008},
      {"start, address 1", {}, With(kStart, 2, 0x01), -1, 0x0005},
      {"start, count set", {}, With(kStart, 14, 0x01), -1, 0x0001},
      {"opcode 7", {}, With(kDriveCommand, 12, 0x07), -1, 0x0004},
  };
  for (const MessageCase& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    ASSERT_EQ(0x0002, rig.ToPreop(kSyncManagers));
    if (!c.before.empty()) {
      Bytes first = rig.Send(c.before);
      ASSERT_FALSE(first.empty());
      ASSERT_EQ(0x0F, first[5]);
    }
    const size_t commands = rig.model.History().size();
    const int blocks = rig.slave.FirmwareBlocks();
    testing::internal::CaptureStderr();
    Bytes answer = rig.Send(c.message);
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(128u, answer.size()) << "every message is answered";
    if (c.answer >= 0) {
      EXPECT_EQ(0x0F, answer[5]);
      EXPECT_EQ(c.answer, answer[12]);
      EXPECT_EQ(0, rig.slave.Refusals());
      EXPECT_EQ("", err);
      if (c.answer == 10) {
        // The stored block's words come back.
        EXPECT_EQ(Hex({0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}), Hex(Bytes(answer.begin() + 16, answer.begin() + 24)));
      }
      continue;
    }
    // A mailbox error reply: length 4, the station, type 0 (error),
    // service 1, the code.
    EXPECT_EQ(Hex({0x04, 0x00, 0x03, 0x00, 0x00, 0x00, 0x01, 0x00, uint8_t(c.error), uint8_t(c.error >> 8)}),
              Hex(Bytes(answer.begin(), answer.begin() + 10)));
    EXPECT_EQ(1, rig.slave.Refusals());
    EXPECT_NE(std::string::npos, err.find("ecat slave 3: mailbox message refused")) << err;
    EXPECT_EQ(1, std::count(err.begin(), err.end(), '\n')) << err;
    // Nothing of it was carried out.
    EXPECT_EQ(commands, rig.model.History().size());
    EXPECT_EQ(blocks, rig.slave.FirmwareBlocks());
    EXPECT_EQ(0, rig.slave.FirmwareStarts());
    EXPECT_EQ(0u, rig.slave.Pending());
  }
}

// A verify request that was refused does not move on: the right one that
// follows still gets the first block.
TEST(StrictSlave, RefusedVerifyKeepsItsPlace) {
  Rig rig;
  ASSERT_EQ(0x0002, rig.ToPreop(kSyncManagers));
  Bytes first = With(kBlock, 15, 0x00);  // two words, more to come
  Bytes a = rig.Send(first);
  ASSERT_GE(a.size(), 13u);
  ASSERT_EQ(11, a[12]);
  Bytes second = {0x14, 0x00, 0x03, 0x00, 0x00, 0x0F, 0x03, 0x07, 0x00, 0x00,
                  0x01, 0x00, 0x09, 0x00, 0x01, 0x01, 0xA1, 0xB2, 0xC3, 0xD4};
  a = rig.Send(second);
  ASSERT_GE(a.size(), 13u);
  ASSERT_EQ(11, a[12]);
  testing::internal::CaptureStderr();
  a = rig.Send(kVerify);
  testing::internal::GetCapturedStderr();
  ASSERT_GE(a.size(), 6u);
  EXPECT_EQ(0x00, a[5]) << "the first block is not the last";
  Bytes answer = rig.Send(With(kVerify, 15, 0x00));
  EXPECT_EQ(Hex({0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}), Hex(Bytes(answer.begin() + 16, answer.begin() + 24)));
  answer = rig.Send(With(kVerify, 14, 0x01));
  EXPECT_EQ(Hex({0xA1, 0xB2, 0xC3, 0xD4}), Hex(Bytes(answer.begin() + 16, answer.begin() + 20)));
  EXPECT_EQ(1, rig.slave.Refusals());
}

}  // namespace
