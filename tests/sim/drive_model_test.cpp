/*
 * Exercises sim::DriveModel, a drive model that loads parameter records from description text.
 * Handle(cmd, address, value, is32) returns the sim::Reply values a command produces. The tests
 * cover reads and writes with width and scaling, factory reset, the stream list ticked by
 * StreamTick, program download and readback, PLC selection and the wait-step sink. They also cover
 * the Misbehaviour switches that silence, drop, corrupt, delay or add replies.
 */
#include "sim/DriveModel.h"

#include <gtest/gtest.h>

namespace {

// Each record is seven KEY=value lines. pos has STEP=16, and its raw reading is the set value
// times 65536.
const char* kFile =
    "NAME=gain\nADDR=0x103\nSERVICE=0\nREADONLY=0\nBITS=16\nSTEP=0\nMACROS=0\n"
    "NAME=pos\nADDR=0x200\nSERVICE=1\nREADONLY=0\nBITS=32\nSTEP=16\nMACROS=1\n"
    "macros pos\n  ON_READ\n  READ pos\nend\n"
    "NAME=ip16\nADDR=0x0210\nSERVICE=0\nREADONLY=1\nBITS=16\nSTEP=0\nMACROS=0\n";

class DriveModelTest : public ::testing::Test {
 protected:
  // Each test starts from the three records of kFile.
  void SetUp() override { m.LoadDescriptionText(kFile); }
  sim::DriveModel m;
};

TEST_F(DriveModelTest, ReadsAnswerInTheParametersWidthAndScaling) {
  ASSERT_TRUE(m.SetValue("pos", 2.5));
  ASSERT_TRUE(m.SetValue("gain", -3));
  // pos set to 2.5 reads raw 2.5 * 65536 = 163840. The read-only 0x210 answers 1, an unknown
  // address answers 0 as 16-bit, and NodeAddress answers the node number.
  struct Case { int address; int32_t value; bool is32; } cases[] = {
      {0x200, 2 * 65536 + 32768, true}, {0x103, -3, false}, {0x210, 1, false},
      {0x999, 0, false}, {sim::DriveModel::NodeAddress, 1, false}};
  for (const Case& c : cases) {
    // Command 5 is a read, and each read gets one type 6 reply echoing the address.
    auto r = m.Handle(5, c.address, 0, false);
    ASSERT_EQ(r.size(), 1u) << c.address;
    EXPECT_EQ(r[0].type, 6);
    EXPECT_EQ(r[0].address, c.address);
    EXPECT_EQ(r[0].value, c.value) << c.address;
    EXPECT_EQ(r[0].is32, c.is32) << c.address;
  }
}

TEST_F(DriveModelTest, WritesStoreWithoutReplyAndFactoryResetRestores) {
  // The third argument makes 7 the value a factory reset restores.
  m.SetValue("gain", 7, true);
  EXPECT_TRUE(m.Handle(7, 0x103, 0x12345, false).empty());
  int32_t raw = 0;
  ASSERT_TRUE(m.GetRaw(0x103, &raw));
  EXPECT_EQ(raw, 0x2345);  // a 16-bit parameter keeps the low half
  // Command 0x13 also writes. 0x200 is 32-bit, so -5 is kept whole.
  EXPECT_TRUE(m.Handle(0x13, 0x200, -5, false).empty());
  ASSERT_TRUE(m.GetRaw(0x200, &raw));
  EXPECT_EQ(raw, -5);
  // Command 25 is the factory reset and sends no reply.
  EXPECT_TRUE(m.Handle(25, 0, 0, true).empty());
  ASSERT_TRUE(m.GetRaw(0x103, &raw));
  EXPECT_EQ(raw, 7);
  EXPECT_EQ(m.FactoryResets(), 1);
}

TEST_F(DriveModelTest, GatewayFlagAndNodeNumber) {
  m.SetGateway(true);
  // With the gateway flag on, 0x210 reads 2 instead of 1.
  EXPECT_EQ(m.Handle(5, 0x210, 0, false).at(0).value, 2);
  m.SetNodeNumber(5);
  EXPECT_EQ(m.Handle(5, 53, 0, false).at(0).value, 5);
  // A factory reset keeps both the gateway flag and the node number.
  m.Handle(25, 0, 0, true);
  EXPECT_EQ(m.Handle(5, 0x210, 0, false).at(0).value, 2);
  EXPECT_EQ(m.NodeNumber(), 5);
}

TEST_F(DriveModelTest, StreamListAndTicks) {
  EXPECT_TRUE(m.StreamTick().empty());
  // Command 10 adds an address to the stream list, 2 starts streaming, 11 removes an address and 4
  // stops. While streaming, StreamTick gives one reply per listed address.
  m.Handle(10, 0x103, 0, false);
  m.Handle(10, 0x200, 0, false);
  m.Handle(10, 0x103, 0, false);  // twice: listed once
  EXPECT_TRUE(m.StreamTick().empty());  // not started
  m.Handle(2, 0, 0, true);
  EXPECT_EQ(m.StreamTick().size(), 2u);
  m.Handle(11, 0x103, 0, false);
  auto r = m.StreamTick();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].address, 0x200);
  m.Handle(4, 0, 0, true);
  EXPECT_TRUE(m.StreamTick().empty());
}

TEST_F(DriveModelTest, ProgramWriteConfirmsEachWordAndReadReturnsHeaderThenWords) {
  std::vector<uint16_t> words = {0x1111, 0xFFFE, 0x0003};
  // The header carries 3 in its low byte, matching the three words, and 0x42 above it. Command 12
  // at address 0 begins the download.
  int header = 3 | 0x42 << 8;
  auto c = m.Handle(12, 0, header, false);
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].type, 12);
  for (size_t n = 0; n < words.size(); n++) {
    // Each word goes in at address n + 1 through int16_t, so 0xFFFE arrives as -2 yet is stored as
    // 0xFFFE.
    c = m.Handle(12, int(n + 1), int16_t(words[n]), false);
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].address, int(n + 1));
  }
  EXPECT_EQ(m.ProgramWords(), words);
  for (int round = 0; round < 2; round++) {  // a second read starts over
    // Command 13 returns the header first, then one word per call.
    auto h = m.Handle(13, 0, 0, true);
    ASSERT_EQ(h.size(), 1u);
    EXPECT_EQ(h[0].type, 13);
    EXPECT_EQ(h[0].value & 0xFFFF, header);
    for (size_t n = 0; n < words.size(); n++) {
      auto w = m.Handle(13, 0, 0, true);
      ASSERT_EQ(w.size(), 1u);
      EXPECT_EQ(uint16_t(w[0].value), words[n]);
    }
  }
}

TEST_F(DriveModelTest, PLCAndWaitStepSink) {
  // Command 17 at 0xFFFF selects PLC program 3, and 255 clears it to -1.
  m.Handle(17, 0xFFFF, 3, false);
  EXPECT_EQ(m.PLCProgram(), 3);
  m.Handle(17, 0xFFFF, 255, false);
  EXPECT_EQ(m.PLCProgram(), -1);
  // EmitWaitStep reports false while no sink is set.
  EXPECT_FALSE(m.EmitWaitStep(4));  // no sink
  std::vector<sim::Reply> got;
  m.SetSink([&](const sim::Reply& r) { got.push_back(r); });
  EXPECT_TRUE(m.EmitWaitStep(4));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].type, 15);
  EXPECT_EQ(got[0].value, 4);
}

TEST_F(DriveModelTest, MisbehaviourSilentDropCorrupt) {
  sim::Misbehaviour mb;
  mb.silent = true;
  m.SetMisbehaviour(mb);
  EXPECT_TRUE(m.Handle(5, 0x103, 0, false).empty());
  m.Handle(7, 0x103, 9, false);  // still carried out
  int32_t raw = 0;
  m.GetRaw(0x103, &raw);
  EXPECT_EQ(raw, 9);
  mb = sim::Misbehaviour();
  // Replies are counted 1 to 6, dropped ones included: every 3rd is dropped and every 2nd is
  // marked corrupt.
  mb.dropEvery = 3;
  mb.corruptEvery = 2;
  m.SetMisbehaviour(mb);
  int sent = 0, corrupt = 0;
  for (int i = 0; i < 6; i++) {
    auto r = m.Handle(5, 0x103, 0, false);
    sent += int(r.size());
    for (auto& x : r) corrupt += x.corrupt;
  }
  EXPECT_EQ(sent, 4);     // replies 3 and 6 dropped
  EXPECT_EQ(corrupt, 2);  // replies 2 and 4 (6 was dropped)
}

// Reads of 0x103 counted from 1: every 3rd comes after an unasked reply for
// 0x210 (none while 0x210 is streamed), every 4th is late; both carry -31337.
TEST_F(DriveModelTest, PoisonRepliesStrayBeforeEveryNthAnswerAndLateEveryMth) {
  m.SetValue("gain", 12);
  sim::Misbehaviour mb;
  mb.poisonRead = 0x103;
  mb.poisonStray = 0x210;
  mb.strayEvery = 3;
  mb.lateEvery = 4;
  m.SetPoisonReplies(mb);
  // want[i] belongs to read i + 1 of 0x103. Strays come before reads 3, 6 and 9, and late -31337
  // answers with lateMs 1600 come at reads 4 and 8.
  struct Expect { int stray; int32_t value; int lateMs; } want[] = {
      {0, 12, 0}, {0, 12, 0}, {1, 12, 0}, {0, -31337, 1600}, {0, 12, 0}, {1, 12, 0},
      {0, 12, 0}, {0, -31337, 1600}, {1, 12, 0}, {0, 12, 0}};
  for (int i = 0; i < 10; i++) {
    EXPECT_EQ(m.Handle(5, 0x200, 0, false).size(), 1u);  // other reads neither count nor change
    auto r = m.Handle(5, 0x103, 0, false);
    ASSERT_EQ(r.size(), size_t(1 + want[i].stray)) << "read " << i + 1;
    if (want[i].stray) {
      EXPECT_EQ(r[0].type, 6);
      EXPECT_EQ(r[0].address, 0x210);
      EXPECT_EQ(r[0].value, -31337);
      EXPECT_EQ(r[0].lateMs, 0);
    }
    EXPECT_EQ(r.back().address, 0x103);
    EXPECT_EQ(r.back().value, want[i].value) << "read " << i + 1;
    EXPECT_EQ(r.back().lateMs, want[i].lateMs) << "read " << i + 1;
  }
  EXPECT_EQ(m.StrayReplies(), 3u);
  EXPECT_EQ(m.LateAnswers(), 2u);
  m.Handle(10, 0x210, 0, false);  // a stream takes every reply of its address
  for (int i = 0; i < 6; i++) EXPECT_EQ(m.Handle(5, 0x103, 0, false).size(), 1u);
  EXPECT_EQ(m.StrayReplies(), 3u);
  // The other switches stay as they were.
  mb = sim::Misbehaviour();
  // dropEvery 1 drops every reply. Clearing the poison switches afterwards leaves it in force, so
  // the read gets nothing.
  mb.dropEvery = 1;
  m.SetMisbehaviour(mb);
  m.SetPoisonReplies(sim::Misbehaviour());
  EXPECT_TRUE(m.Handle(5, 0x103, 0, false).empty());
}

TEST(DriveModelParse, RecordsAsTheLibraryReadsThem) {
  sim::DriveModel m;
  // CRLF line ends are accepted, and the record cut short by the end of the text is not added.
  m.LoadDescriptionText(
      "NAME=a\r\nADDR= 0x103\r\nSERVICE=1\r\nREADONLY=yes\r\nBITS= 32\r\nSTEP=8\r\nMACROS=0\r\n"
      "NAME=cut\nADDR=0x300\nSERVICE=0\nREADONLY=0\nBITS=32\n");
  EXPECT_TRUE(m.HasParam("a"));
  EXPECT_FALSE(m.HasParam("cut"));  // the file ends inside the record
  int32_t raw;
  EXPECT_TRUE(m.GetRaw(0, &raw));  // "ADDR= 0x103" reads address 0
  auto r = m.Handle(5, 0, 0, false);
  EXPECT_FALSE(r.at(0).is32);      // "BITS= 32" is 16-bit
}

}  // namespace
