#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/ParamTable.h"
#include "transport/can/CANId.h"
#include "transport/can/CANReply.h"
#include "sim/CanFrameId.h"

namespace {
struct IdCase {
  int source, destination, function;
  uint32_t word;
};

const IdCase kIds[] = {
    {0, 3, 13, 0x68600000},  // standard: identifier 0x343
    {0, 7, 13, 0x68E00000},  // every node
    {0, 7, 18, 0x90E00000},  // trajectory control
    {3, 0, 14, 0x73000000},  // a reply of node 3
    {0, 10, 13, 0xB400A},    // extended: destination above 7
    {0, 127, 13, 0xB407F},
    {10, 0, 14, 0xB8500},    // a reply of node 10
    {127, 0, 13, 0x000B7F80},
};

TEST(CANIdTest, EncodesAndDecodesTheIdentifierWords) {
  for (const IdCase& c : kIds) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(c.word, EncodeCANId(CANAddress{uint8_t(c.source), uint8_t(c.destination), uint16_t(c.function)}));
    CANAddress a = DecodeCANId(&c.word);
    EXPECT_EQ(c.source, a.source);
    EXPECT_EQ(c.destination, a.destination);
    EXPECT_EQ(c.function, a.function);
    // The simulator's own reading agrees with the library's.
    CanFrameId s = CanFrameId::Decode(c.word);
    EXPECT_EQ(c.source, s.source);
    EXPECT_EQ(c.destination, s.destination);
    EXPECT_EQ(c.function, s.function);
    EXPECT_EQ(c.word, CanFrameId::Encode(c.function, c.source, c.destination));
  }
}

TEST(CANIdTest, RoundTripsEveryNodePairAndWideFunctions) {
  const int functions[] = {0, 13, 14, 18, 31, 0x7FFF};
  for (int fn : functions)
    for (int src = 0; src < 128; src += 9)
      for (int dst = 0; dst < 128; dst += 5) {
        if (src <= 7 && dst <= 7 && fn > 31) continue;  // 5 bits on a standard identifier
        uint32_t w = EncodeCANId(CANAddress{uint8_t(src), uint8_t(dst), uint16_t(fn)});
        CANAddress a = DecodeCANId(&w);
        ASSERT_EQ(src, a.source);
        ASSERT_EQ(dst, a.destination);
        ASSERT_EQ(fn, a.function);
      }
}

struct ReplyCase {
  const char* what;
  std::vector<uint8_t> data;
  bool withTable;  // the device's table: 0x0123 is 16 bits wide, 0x0200 32 bits
  int address, value, shortReply;
};

TEST(CANReplyTest, DecodesReplyPayloads) {
  ParamTable table((std::string(CAN_FIXTURES) + "/tree*.dev").c_str());
  ASSERT_NE(nullptr, table.FindPtrByAddress(0x0200));
  const ReplyCase cases[] = {
      {"short reply", {12}, false, -1, -1, 1},
      {"short reply, device known", {12}, true, -1, -1, 1},
      {"16-bit negative", {6, 0x01, 0x23, 0xFE, 0xFF}, false, 0x0123, -2, 0},
      {"16-bit positive", {6, 0x01, 0x23, 0x34, 0x12}, false, 0x0123, 0x1234, 0},
      {"16-bit all ones", {6, 0x00, 0x35, 0xFF, 0xFF}, false, 0x0035, -1, 0},
      {"32-bit parameter", {6, 0x02, 0x00, 0x78, 0x56, 0x34, 0x12}, true, 0x0200, 0x12345678, 0},
      {"32-bit negative", {6, 0x02, 0x00, 0xFE, 0xFF, 0xFF, 0xFF}, true, 0x0200, -2, 0},
      {"32-bit bytes, no device known", {6, 0x02, 0x00, 0x78, 0x56, 0x34, 0x12}, false, 0x0200, 0x5678, 0},
      {"program word", {13, 0x00, 0x02, 0x34, 0x12}, true, 2, 0x1234, 0},
      {"wait-step event with a 32-bit value", {15, 0x00, 0x00, 0x1A, 0x00, 0x01, 0x00}, true, 0, 0x1001A, 0},
      {"address not in the table", {6, 0x01, 0x24, 0x78, 0x56, 0x34, 0x12}, true, 0x0124, 0x5678, 0},
  };
  for (const ReplyCase& c : cases) {
    SCOPED_TRACE(c.what);
    CANPacket f{};
    f.len = uint8_t(c.data.size());
    std::copy(c.data.begin(), c.data.end(), f.data);
    Datagram d;
    d.type = f.data[0];
    ASSERT_TRUE(DecodeCANReply(f, &d, c.withTable ? &table : nullptr));
    EXPECT_EQ(c.address, d.address);
    EXPECT_EQ(c.value, d.value);
    EXPECT_EQ(c.shortReply, d.shortReply);
    EXPECT_EQ(0, d.rawLength);
  }
}

// A reply that does not hold what its type reads is refused.
TEST(CANReplyTest, RepliesThatDoNotFitTheirTypeAreRefused) {
  ParamTable table((std::string(CAN_FIXTURES) + "/tree*.dev").c_str());
  const struct {
    const char* what;
    std::vector<uint8_t> data;
    bool withTable;
  } cases[] = {
      {"empty frame", {}, false},
      {"short value reply", {6}, false},
      {"short program word", {13}, true},
      {"program word with three bytes", {13, 0x00, 0x01}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CANPacket f{};
    f.len = uint8_t(c.data.size());
    std::copy(c.data.begin(), c.data.end(), f.data);
    Datagram d;
    d.type = c.data.empty() ? 0 : c.data[0];
    EXPECT_FALSE(DecodeCANReply(f, &d, c.withTable ? &table : nullptr));
  }
  CANPacket overlong{};
  overlong.len = 9;
  overlong.data[0] = 6;
  Datagram d;
  d.type = 6;
  EXPECT_FALSE(DecodeCANReply(overlong, &d, nullptr));
}

// A value reply by its frame's length. The table has 0x0123 16 bits wide
// first and 32 bits wide second, 0x0200 32 bits wide; 0x0124 is not in it.
// Every frame carries the value bytes FE FF 01 00 and a filler byte: -2 at
// 16 bits, 131070 at 32. A frame short of its width's bytes is refused; a
// longer one is read at the width.
TEST(CANReplyTest, AValueIsReadAtTheTableWidthFromFramesLongEnough) {
  ParamTable table((std::string(CAN_FIXTURES) + "_width/tree*.dev").c_str());
  const struct {
    int address, len;
    bool withTable, taken;
    int value;
  } cases[] = {
      {0x0123, 2, true, false, 0},  {0x0123, 3, true, false, 0}, {0x0123, 4, true, false, 0},
      {0x0123, 5, true, true, -2},  {0x0123, 6, true, true, -2}, {0x0123, 7, true, true, -2},
      {0x0123, 8, true, true, -2},  {0x0200, 5, true, false, 0}, {0x0200, 6, true, false, 0},
      {0x0200, 7, true, true, 131070}, {0x0200, 8, true, true, 131070},
      {0x0124, 4, true, false, 0},  {0x0124, 7, true, true, -2}, {0x0200, 4, false, false, 0},
      {0x0200, 5, false, true, -2}, {0x0200, 8, false, true, -2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.address << std::dec << ", " << c.len << " bytes"
                                    << (c.withTable ? "" : ", no table"));
    const uint8_t bytes[8] = {6, uint8_t(c.address >> 8), uint8_t(c.address), 0xFE, 0xFF, 0x01, 0x00, 0x5A};
    CANPacket f{};
    f.len = uint8_t(c.len);
    std::copy(bytes, bytes + 8, f.data);
    Datagram d;
    d.type = 6;
    ASSERT_EQ(c.taken, DecodeCANReply(f, &d, c.withTable ? &table : nullptr));
    if (!c.taken) continue;
    EXPECT_EQ(c.address, d.address);
    EXPECT_EQ(c.value, d.value);
    EXPECT_EQ(0, d.shortReply);
  }
}

TEST(CANReplyTest, WithoutATableEveryValueIs16Bits) {
  // 32-bit bytes from a node without a device: only data[3..4] count.
  CANPacket f{};
  const uint8_t bytes[] = {6, 0x01, 0x23, 0x78, 0x56, 0x34, 0x12};
  f.len = 7;
  std::copy(bytes, bytes + 7, f.data);
  Datagram d;
  d.type = 6;
  ASSERT_TRUE(DecodeCANReply(f, &d, nullptr));
  EXPECT_EQ(0x5678, d.value);
}
}  // namespace
