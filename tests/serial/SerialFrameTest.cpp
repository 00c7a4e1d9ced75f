/*
 * Checks the serial link's framing in both directions. A command frame is SOH 0x01, a type byte, a
 * big-endian address, a little-endian value and ETX 0x03, and each body byte 0x01, 0x03 or 0x1A
 * goes out as 0x1A followed by that byte plus 0x40. PortUSB builds command and CAN frames into
 * caller buffers and decodes relayed CAN frames into a CANPacket. ExtractFrame pulls whole frames
 * out of a receive buffer that the caller keeps appending to, and moves what is left to the
 * buffer's start. ReceiveRoom reports the free space in that buffer and empties it once a frame
 * there can never finish.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "core/CANPacket.h"
#include "tests/support/Hex.h"
#include "transport/serial/PortUSB.h"
#include "transport/serial/SerialFrame.h"

using Bytes = std::vector<uint8_t>;
using namespace SerialFrame;

namespace {


// Frames the link builds: the bytes on the line for each command.
struct EncodeCase {
  const char* what;
  int cmd;
  int address;
  int value;
  bool is32;
  Bytes expected;
};

// Traced: in the first case the address 0x0103 goes out high byte first as 0x1A 0x41, 0x1A 0x43,
// and the 16-bit value 0x1A as 0x1A 0x5A, 0x00. Command 5 is a read and gets no value bytes,
// whatever is32 says. In the last case all six body bytes need stuffing, which gives SOH, type and
// ETX plus 12 stuffed bytes, 15 in all.
const EncodeCase kEncodeCases[] = {
    {"every body byte stuffed", 7, 0x0103, 0x1A, false, {0x01, 0x07, 0x1A, 0x41, 0x1A, 0x43, 0x1A, 0x5A, 0x00, 0x03}},
    {"read carries no value", 5, 0x1234, 77, true, {0x01, 0x05, 0x12, 0x34, 0x03}},
    {"read ignores is32 false too", 5, 0x1234, 77, false, {0x01, 0x05, 0x12, 0x34, 0x03}},
    {"negative 32-bit value", 0x13, 0x0059, -2, true, {0x01, 0x13, 0x00, 0x59, 0xFE, 0xFF, 0xFF, 0xFF, 0x03}},
    {"16-bit value keeps the low half", 7, 0x0010, 0x12345678, false, {0x01, 0x07, 0x00, 0x10, 0x78, 0x56, 0x03}},
    {"longest frame", 7, 0x0301, 0x1A031A01, true,
     {0x01, 0x07, 0x1A, 0x43, 0x1A, 0x41, 0x1A, 0x41, 0x1A, 0x5A, 0x1A, 0x43, 0x1A, 0x5A, 0x03}},
};

TEST(SerialFrameEncode, CommandFrames) {
  PortUSB port(0, "ttyX");
  for (const EncodeCase& c : kEncodeCases) {
    // The buffer is larger than any frame and pre-filled with 0xEE, so any write beyond the
    // returned length shows up at out[n].
    uint8_t out[MaxCommandFrame + 8];
    memset(out, 0xEE, sizeof out);
    int n = port.BuildCommand(out, c.cmd, c.address, c.value, c.is32);
    EXPECT_EQ(Hex(Bytes(out, out + n)), Hex(c.expected)) << c.what;
    EXPECT_LE(n, MaxCommandFrame) << c.what;
    EXPECT_EQ(out[n], 0xEE) << c.what << ": wrote past the frame";
  }
}

// A CAN frame is type 0x16, then the identifier (function << 6) | (node & 7) low byte first, then
// the data, all of it stuffed. For example 13 << 6 | 2 = 0x342 goes out as 0x42, 0x1A 0x43, and
// node 9 contributes only its low bits, 1, giving 0x381.
TEST(SerialFrameEncode, CANFrames) {
  struct Case {
    const char* what;
    int function;
    int node;
    Bytes data;
    Bytes expected;
  } cases[] = {
      {"identifier 0x342 with a stuffed high byte", 13, 2, {0x05, 0x00, 0x10},
       {0x01, 0x16, 0x42, 0x1A, 0x43, 0x05, 0x00, 0x10, 0x03}},
      {"only the low three node bits", 14, 9, {}, {0x01, 0x16, 0x81, 0x1A, 0x43, 0x03}},
      {"eight stuffed data bytes fill 23", 0, 0, {1, 3, 0x1A, 1, 3, 0x1A, 1, 3},
       {0x01, 0x16, 0x00, 0x00, 0x1A, 0x41, 0x1A, 0x43, 0x1A, 0x5A, 0x1A, 0x41, 0x1A, 0x43, 0x1A, 0x5A, 0x1A,
        0x41, 0x1A, 0x43, 0x03}},
  };
  PortUSB port(0, "ttyX");
  for (const Case& c : cases) {
    char out[64];
    int len = -1;
    EXPECT_EQ(port.EncodeCANFrame(out, c.function, c.node, reinterpret_cast<const char*>(c.data.data()),
                                  int(c.data.size()), &len),
              0);
    ASSERT_GE(len, 0) << c.what;
    EXPECT_EQ(Hex(Bytes(out, out + len)), Hex(c.expected)) << c.what;
  }
  // More than a CAN frame holds is cut to 8 bytes: the frame fits 23 bytes.
  char data[20];
  memset(data, 0x1A, sizeof data);
  char out[64];
  int len = 0;
  port.EncodeCANFrame(out, 4, 1, data, int(sizeof data), &len);  // identifier 0x101: both bytes stuffed
  // SOH, type and ETX take 3 bytes, the two stuffed identifier bytes take 4, and eight stuffed
  // data bytes take 16, so 23 is reached only when every byte needs stuffing.
  EXPECT_EQ(len, MaxCANFrame);
}

// Frames the link receives and the reply each becomes.
struct DecodeCase {
  const char* what;
  Bytes frame;
  int type;
  int address;
  int value;
  int shortReply;
};

// The value's width follows from how many value bytes arrive, read little-endian. Two bytes are
// sign-extended (0xFFFE gives -2); one, three or four bytes are not, and only the first four
// count. Address bytes are big-endian, so a lone 0x12 gives 0x1200. A frame holding only a type
// byte is a short reply, with address and value -1.
const DecodeCase kDecodeCases[] = {
    {"16-bit value, sign-extended", {0x01, 0x06, 0x12, 0x34, 0xFE, 0xFF, 0x03}, 6, 0x1234, -2, 0},
    {"16-bit positive", {0x01, 0x06, 0x12, 0x34, 0xFE, 0x7F, 0x03}, 6, 0x1234, 0x7FFE, 0},
    {"32-bit value", {0x01, 0x06, 0x12, 0x34, 0x78, 0x56, 0x34, 0x12, 0x03}, 6, 0x1234, 0x12345678, 0},
    {"short reply", {0x01, 0x0F, 0x03}, 15, -1, -1, 1},
    {"stuffed address and value", {0x01, 0x06, 0x1A, 0x41, 0x1A, 0x43, 0x1A, 0x5A, 0x00, 0x03}, 6, 0x0103, 0x1A, 0},
    {"three value bytes: zero top byte", {0x01, 0x06, 0x00, 0x10, 0x11, 0x80, 0xFF, 0x03}, 6,
     0x10, 0x00FF8011, 0},
    {"one value byte", {0x01, 0x06, 0x00, 0x10, 0x85, 0x03}, 6, 0x10, 0x85, 0},
    {"no value bytes", {0x01, 0x06, 0x00, 0x10, 0x03}, 6, 0x10, 0, 0},
    {"one address byte", {0x01, 0x06, 0x12, 0x03}, 6, 0x1200, 0, 0},
    {"bytes after the fourth are ignored", {0x01, 0x06, 0x00, 0x10, 1 + 0x10, 2, 3 + 0x10, 4, 5, 6, 0x03}, 6, 0x10,
     0x04130211, 0},
    {"odd stuffed pair still gives x - 0x40", {0x01, 0x06, 0x00, 0x10, 0x1A, 0x50, 0x00, 0x03}, 6, 0x10, 0x10, 0},
    {"escape before ETX reads no further", {0x01, 0x06, 0x00, 0x10, 0x05, 0x1A, 0x03}, 6, 0x10, 5, 0},
    {"type byte is unsigned", {0x01, 0xF0, 0x00, 0x02, 0x05, 0x00, 0x03}, 0xF0, 2, 5, 0},
};

// Each call returns one whole frame and removes it, along with anything before it, so count ends
// at 0 when the frame filled the buffer. rawLength stays 0 for these types.
TEST(SerialFrameDecode, RepliesBecomeDatagrams) {
  for (const DecodeCase& c : kDecodeCases) {
    uint8_t buf[64];
    // 64 bytes hold the longest case frame.
    memcpy(buf, c.frame.data(), c.frame.size());
    int count = int(c.frame.size());
    Datagram d;
    ASSERT_TRUE(ExtractFrame(buf, &count, &d)) << c.what;
    EXPECT_EQ(d.type, c.type) << c.what;
    EXPECT_EQ(d.address, c.address) << c.what;
    EXPECT_EQ(d.value, c.value) << c.what;
    EXPECT_EQ(d.shortReply, c.shortReply) << c.what;
    EXPECT_EQ(d.rawLength, 0) << c.what;
    EXPECT_EQ(count, 0) << c.what;
  }
}

// For a type 0x17 frame, ExtractFrame also copies the still-stuffed frame, from SOH to ETX, into
// raw.
TEST(SerialFrameDecode, RelayedCANFrameKeepsItsBytes) {
  const Bytes f = {0x01, 0x17, 0x42, 0x1A, 0x43, 0x06, 0x00, 0x10, 0x2C, 0x1A, 0x41, 0x03};
  uint8_t buf[64];
  memcpy(buf, f.data(), f.size());
  int count = int(f.size());
  Datagram d;
  ASSERT_TRUE(ExtractFrame(buf, &count, &d));
  EXPECT_EQ(d.type, 0x17);
  ASSERT_EQ(d.rawLength, int(f.size()));
  EXPECT_EQ(Hex(Bytes(d.raw, d.raw + d.rawLength)), Hex(f));
}

TEST(SerialFrameDecode, OverlongRelayedFrameIsDroppedAndRawStaysBounded) {
  // A 0x17 frame of 30 bytes cannot be kept whole; the frame after it comes out.
  Bytes b = {0x01, 0x17};
  // Type, 27 body bytes and ETX make 30 bytes, more than raw can hold, so the whole frame is
  // skipped and the same call returns the 0x06 frame behind it.
  for (int i = 0; i < 27; i++) b.push_back(0x20);
  b.push_back(0x03);
  Bytes next = {0x01, 0x06, 0x00, 0x10, 0x05, 0x00, 0x03};
  b.insert(b.end(), next.begin(), next.end());
  std::vector<uint8_t> buf(b);
  int count = int(buf.size());
  Datagram d;
  ASSERT_TRUE(ExtractFrame(buf.data(), &count, &d));
  EXPECT_EQ(d.type, 6);
  EXPECT_EQ(d.value, 5);
  EXPECT_EQ(count, 0);

  // Any other long frame is decoded; raw never takes more than 23 bytes.
  struct Guarded {
    Datagram d;
    uint8_t after[8];
  } g;
  memset(g.after, 0x5C, sizeof g.after);
  Bytes longValue = {0x01, 0x06, 0x00, 0x10, 0x07, 0x00};
  for (int i = 0; i < 40; i++) longValue.push_back(0x20);
  longValue.push_back(0x03);
  buf = longValue;
  count = int(buf.size());
  ASSERT_TRUE(ExtractFrame(buf.data(), &count, &g.d));
  // Only the first four value bytes count: 07 00 20 20 gives 0x20200007.
  EXPECT_EQ(g.d.value, 0x20200007);
  EXPECT_EQ(g.d.rawLength, 0);
  for (uint8_t x : g.after) EXPECT_EQ(x, 0x5C);
}

// The receive buffer across reads: each step appends bytes and lists the
// replies (type, address, value) that must come out, then the bytes left.
struct StreamStep {
  Bytes in;
  std::vector<std::array<int, 3>> out;
  Bytes left;
};
struct StreamCase {
  const char* what;
  std::vector<StreamStep> steps;
};

TEST(SerialFrameDecode, ExtractAcrossReads) {
  // In "restart at a new SOH", the second 0x01 discards the unfinished 01 06 12, and 06 00 05 07
  // 00 gives address 5 and value 7. A frame split anywhere, even between 0x1A and its partner
  // byte, waits at the buffer's start until the rest arrives. Stray bytes, a lone ETX included,
  // are thrown away.
  const StreamCase cases[] = {
      {"leading garbage and a trailing byte",
       {{{0x55, 0xAA, 0x01, 0x06, 0x00, 0x10, 0x05, 0x00, 0x03, 0x42}, {{6, 0x10, 5}}, {}}}},
      {"restart at a new SOH", {{{0x01, 0x06, 0x12, 0x01, 0x06, 0x00, 0x05, 0x07, 0x00, 0x03}, {{6, 5, 7}}, {}}}},
      {"split over two reads",
       {{{0x99, 0x01, 0x06, 0x12}, {}, {0x01, 0x06, 0x12}}, {{0x34, 0xFE, 0xFF, 0x03}, {{6, 0x1234, -2}}, {}}}},
      {"split inside a stuffed pair",
       {{{0x01, 0x06, 0x00, 0x10, 0x1A}, {}, {0x01, 0x06, 0x00, 0x10, 0x1A}}, {{0x43, 0x00, 0x03}, {{6, 0x10, 3}}, {}}}},
      {"two frames in one read, in order",
       {{{0x01, 0x06, 0x00, 0x20, 0x0A, 0x00, 0x03, 0x01, 0x0F, 0x03, 0x01, 0x06}, {{6, 0x20, 10}, {15, -1, -1}}, {0x01, 0x06}},
        {{0x00, 0x21, 0x0B, 0x00, 0x03}, {{6, 0x21, 11}}, {}}}},
      {"only garbage", {{{0x55, 0x03, 0x42}, {}, {}}}},
  };
  for (const StreamCase& c : cases) {
    uint8_t buf[256];
    int count = 0;
    int stepNo = 0;
    for (const StreamStep& s : c.steps) {
      // Each read is appended after whatever the previous extraction left, as a receive loop does
      // it.
      memcpy(buf + count, s.in.data(), s.in.size());
      count += int(s.in.size());
      std::vector<std::array<int, 3>> got;
      Datagram d;
      while (ExtractFrame(buf, &count, &d)) got.push_back({d.type, d.address, d.value});
      EXPECT_EQ(got, s.out) << c.what << " step " << stepNo;
      EXPECT_EQ(Hex(Bytes(buf, buf + count)), Hex(s.left)) << c.what << " step " << stepNo;
      stepNo++;
    }
  }
}

// One call yields one frame. The byte after it is moved to buf[0] and is discarded only by the
// next call, which finds no SOH.
TEST(SerialFrameDecode, BytesAfterAFrameWaitForTheNextCall) {
  uint8_t buf[] = {0x55, 0xAA, 0x01, 0x06, 0x00, 0x10, 0x05, 0x00, 0x03, 0x42};
  int count = int(sizeof buf);
  Datagram d;
  ASSERT_TRUE(ExtractFrame(buf, &count, &d));
  ASSERT_EQ(count, 1);
  EXPECT_EQ(buf[0], 0x42);
  EXPECT_FALSE(ExtractFrame(buf, &count, &d));
  EXPECT_EQ(count, 0);
}

TEST(SerialFrameDecode, FullBufferWithoutETXIsDropped) {
  std::vector<uint8_t> buf(ReceiveBufferSize);
  int count = 0;
  // A frame start followed by bytes that never end it.
  buf[0] = 0x01;
  buf[1] = 0x06;
  for (size_t i = 2; i < buf.size() - 10; i++) buf[i] = 0x20;
  count = ReceiveBufferSize - 10;
  Datagram d;
  EXPECT_FALSE(ExtractFrame(buf.data(), &count, &d));
  EXPECT_EQ(count, ReceiveBufferSize - 10);  // still waiting: not full yet
  // While the buffer has room, ReceiveRoom returns the space left out of the given size and leaves
  // count alone.
  EXPECT_EQ(ReceiveRoom(&count, ReceiveBufferSize), 10);
  for (int i = 0; i < 10; i++) buf[size_t(count + i)] = 0x20;
  count += 10;
  EXPECT_FALSE(ExtractFrame(buf.data(), &count, &d));
  ASSERT_EQ(count, ReceiveBufferSize);
  // Full: the frame can never complete and is dropped to make room.
  EXPECT_EQ(ReceiveRoom(&count, ReceiveBufferSize), ReceiveBufferSize);
  EXPECT_EQ(count, 0);
  // After the drop the buffer works again from its start.
  const uint8_t next[] = {0x01, 0x06, 0x00, 0x10, 0x05, 0x00, 0x03};
  memcpy(buf.data(), next, sizeof next);
  count = int(sizeof next);
  ASSERT_TRUE(ExtractFrame(buf.data(), &count, &d));
  EXPECT_EQ(d.value, 5);
}

// DecodeCANFrame reads the two unstuffed bytes after the type as the identifier, low byte first,
// and stores it shifted left by 21: 0x342 << 21 = 0x68400000. The byte at len - 1 is treated as
// the ETX's place and is never data, an earlier 0x03 ends the frame, and at most eight data bytes
// are kept. In "no data", the 0x03 after 0x81 ends the frame, so the identifier is 0x081 and id is
// 0x10200000.
TEST(SerialFrameDecode, CANFrameDecoding) {
  struct Case {
    const char* what;
    Bytes frame;
    int len;  // -1: the frame's size
    uint32_t id;
    Bytes data;
  } cases[] = {
      {"five data bytes", {0x01, 0x17, 0x42, 0x1A, 0x43, 0x06, 0x00, 0x10, 0x2C, 0x01, 0x03}, -1, 0x68400000,
       {0x06, 0x00, 0x10, 0x2C, 0x01}},
      {"no data", {0x01, 0x17, 0x81, 0x03, 0x03}, -1, 0x10200000, {}},
      {"more than eight data bytes: the first eight", {0x01, 0x17, 0x42, 0x1A, 0x43, 1 + 0x10, 2, 3 + 0x10, 4, 5, 6, 7, 8, 9, 10, 0x03},
       -1, 0x68400000, {0x11, 2, 0x13, 4, 5, 6, 7, 8}},
      {"escape before ETX", {0x01, 0x17, 0x42, 0x1A, 0x43, 0x05, 0x1A, 0x03}, -1, 0x68400000, {0x05}},
      {"length beyond the ETX stops at the ETX", {0x01, 0x17, 0x42, 0x1A, 0x43, 0x05, 0x03, 0x07, 0x08, 0x09}, -1,
       0x68400000, {0x05}},
      {"length shorter than the frame: its last byte is the ETX's place", {0x01, 0x17, 0x42, 0x1A, 0x43, 0x05, 0x06, 0x07, 0x03},
       7, 0x68400000, {0x05}},
      {"no ETX: the last byte is still not data", {0x01, 0x17, 0x42, 0x1A, 0x43, 0x05, 0x06}, -1, 0x68400000, {0x05}},
      {"a stuffed pair cut by the length", {0x01, 0x17, 0x42, 0x1A, 0x43, 0x05, 0x1A, 0x41, 0x03}, 7, 0x68400000, {0x05}},
      {"too short for an identifier", {0x01, 0x17}, -1, 0, {}},
  };
  PortUSB port(0, "ttyX");
  for (const Case& c : cases) {
    struct {
      CANPacket p;
      uint8_t guard[8];
    } g;
    // Filling the packet and its guard with 0x5C exposes any byte written past the packet. The
    // preset flags must come back unchanged.
    memset(&g, 0x5C, sizeof g);
    g.p.flags = 0x02;
    int len = c.len < 0 ? int(c.frame.size()) : c.len;
    EXPECT_EQ(port.DecodeCANFrame(reinterpret_cast<const char*>(c.frame.data()), len, &g.p), 0);
    EXPECT_EQ(g.p.id, c.id) << c.what;
    ASSERT_LE(g.p.len, 8) << c.what;
    EXPECT_EQ(Hex(Bytes(g.p.data, g.p.data + g.p.len)), Hex(c.data)) << c.what;
    EXPECT_EQ(g.p.flags, 0x02) << c.what << ": flags belong to the caller";
    for (uint8_t x : g.guard) EXPECT_EQ(x, 0x5C) << c.what;
  }
}

// The round trip covers every node from 0 to 7 and every length from 0 to 8. The data holds bytes
// that need stuffing (0x01, 0x03, 0x1A) and bytes equal to stuffed forms (0x41, 0x43, 0x5A).
TEST(SerialFrameDecode, EncodedCANFrameDecodesBack) {
  PortUSB port(0, "ttyX");
  const char data[8] = {1, 3, 0x1A, 0x40, 0x41, 0x43, 0x5A, 0x7F};
  for (int node = 0; node < 8; node++) {
    for (int len = 0; len <= 8; len++) {
      char frame[MaxCANFrame];
      int n = 0;
      port.EncodeCANFrame(frame, 14, node, data, len, &n);
      // EncodeCANFrame writes type 0x16. Byte 1 is replaced by CANFromGateway so the frame decodes
      // as a relayed one.
      frame[1] = char(CANFromGateway);
      CANPacket p{};
      port.DecodeCANFrame(frame, n, &p);
      // (14 << 6) | node is the identifier the encoder built, and decoding puts it 21 bits up.
      EXPECT_EQ(p.id, uint32_t((14 << 6) | node) << 21);
      ASSERT_EQ(p.len, len);
      EXPECT_EQ(memcmp(p.data, data, size_t(len)), 0);
    }
  }
}

}  // namespace
