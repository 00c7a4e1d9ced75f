/*
 * Checks how PortCAN turns drive commands into CAN payloads on a dispatcher channel. Each command
 * case builds a port for node 9 over a RecordingChannel, runs one call and compares the single
 * recorded send with the expected bytes. The remaining tests cover the rest of the port's
 * behaviour. The port passes on the channel's result and maps an exception thrown by the channel
 * to VEXO_ERR_TRANSPORT. It answers VEXO_ERR_NOT_OFFERED for raw-command, frame, firmware and dump
 * operations while forwarding open, close and priority calls. It builds its names from the node
 * and the channel's name and description.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>
#include <vector>

#include "transport/can/DispatcherCAN.h"
#include "transport/can/PortCAN.h"
#include "vexo.h"

namespace {
// A channel that records what is sent through it.
class RecordingChannel : public VDispatcherCAN {
 public:
  // Throws before recording when throwNext is set, so a failed send leaves sends untouched.
  // Otherwise it copies the len bytes into its own vector, because the port's buffer need not
  // outlive the call, and returns whatever result the test stored.
  int Send(int node, const uint8_t* data, int len) override {
    if (throwNext) throw std::runtime_error("channel failed");
    sends.push_back({node, std::vector<uint8_t>(data, data + len)});
    return result;
  }
  // Read reports the fixed code -703 and no frames; these tests exercise only the sending side of
  // the port.
  int Read(CANPacket*, int*) override { return -703; }
  int SendRaw(int, int, const uint8_t*, int) override { return 0; }
  void SetBitRate(int) override {}
  void GetName(char* out) override { strcpy(out, "CANX"); }
  void Open() override { opens++; }
  void Close() override { closes++; }
  void ModifyPriority() override { priority++; }
  void Reserved() override {}
  void GetDescription(char* out) override { strcpy(out, "bench"); }

  struct Sent {
    int node;
    std::vector<uint8_t> data;
  };
  std::vector<Sent> sends;
  // result is what every Send hands back; the counters let tests check how often the port
  // forwarded Open, Close and priority changes.
  int result = 0, opens = 0, closes = 0, priority = 0;
  bool throwNext = false;
};

// For WriteShort(0x1234, -2, false) the expected bytes are command 0x07, then the address high
// byte first (0x12, 0x34), then the value low byte first (-2 is 0xFFFE, giving 0xFE, 0xFF).
// Passing true as the last argument selects command 0x13 instead. WriteLong sends four value bytes
// the same way.
TEST(PortCANTest, CommandsBecomeTheseDataBytes) {
  struct Case {
    const char* what;
    std::function<int(PortCAN&)> op;
    std::vector<uint8_t> bytes;
  } const cases[] = {
      {"WriteShort saving", [](PortCAN& p) { return p.WriteShort(0x1234, -2, false); }, {0x07, 0x12, 0x34, 0xFE, 0xFF}},
      {"WriteShort not saving", [](PortCAN& p) { return p.WriteShort(0x0001, 258, true); }, {0x13, 0x00, 0x01, 0x02, 0x01}},
      {"WriteLong not saving",
       [](PortCAN& p) { return p.WriteLong(0x0059, 500, true); },
       {0x13, 0x00, 0x59, 0xF4, 0x01, 0x00, 0x00}},
      {"WriteLong saving negative",
       [](PortCAN& p) { return p.WriteLong(0x0200, -1, false); },
       {0x07, 0x02, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"SendCommandEx read",
       [](PortCAN& p) { return p.SendCommandEx(5, 0x0123, 0); },
       {0x05, 0x01, 0x23, 0x00, 0x00, 0x00, 0x00}},
      {"SendCommandEx PLC, address -1",
       [](PortCAN& p) { return p.SendCommandEx(17, -1, 3); },
       {0x11, 0xFF, 0xFF, 0x03, 0x00, 0x00, 0x00}},
      {"SendCommand", [](PortCAN& p) { return p.SendCommand(2); }, {0x02}},
  };
  // A fresh channel and port per case means sends holds only that case's frame, so the size check
  // of 1 catches both extra and missing sends.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RecordingChannel ch;
    PortCAN port(9, &ch);
    EXPECT_EQ(0, c.op(port));
    ASSERT_EQ(1u, ch.sends.size());
    EXPECT_EQ(9, ch.sends[0].node);
    EXPECT_EQ(c.bytes, ch.sends[0].data);
  }
}

TEST(PortCANTest, PassesOnTheChannelsResultAndCatchesItsExceptions) {
  RecordingChannel ch;
  PortCAN port(3, &ch);
  ch.result = -17;
  EXPECT_EQ(-17, port.SendCommand(2));
  ch.throwNext = true;
  // The exception is raised inside Send, so VEXO_ERR_TRANSPORT here shows the port catches it
  // instead of letting it reach the caller.
  EXPECT_EQ(VEXO_ERR_TRANSPORT, port.WriteShort(1, 1, false));
}

TEST(PortCANTest, OffersNoRawWritesNorGatewayOperations) {
  RecordingChannel ch;
  PortCAN port(3, &ch);
  // Write of raw bytes answers 0 yet sends nothing, unlike the gateway-only calls below, which
  // answer VEXO_ERR_NOT_OFFERED.
  EXPECT_EQ(0, port.Write("abc", 3));
  EXPECT_TRUE(ch.sends.empty());
  uint8_t buf[32];
  EXPECT_EQ(VEXO_ERR_NOT_OFFERED, port.BuildCommand(buf, 5, 1, 0, false));
  char frame[32];
  int n = 0;
  EXPECT_EQ(VEXO_ERR_NOT_OFFERED, port.EncodeCANFrame(frame, 13, 3, "a", 1, &n));
  EXPECT_EQ(VEXO_ERR_NOT_OFFERED, port.DecodeCANFrame(frame, 16, nullptr));
  EXPECT_EQ(VEXO_ERR_NOT_OFFERED, port.UploadFirmware("x"));
  EXPECT_EQ(VEXO_ERR_NOT_OFFERED, port.StartDump("x"));
  EXPECT_EQ(VEXO_ERR_NOT_OFFERED, port.StopDump());
  EXPECT_EQ(&ch, port.GetCANDispatcher());
  EXPECT_EQ(0, port.Open());
  EXPECT_EQ(0, port.Close());
  // RaisePriority and LowerPriority both reach the channel's single ModifyPriority, hence the
  // priority count of 2.
  port.RaisePriority();
  port.LowerPriority();
  EXPECT_EQ(1, ch.opens);
  EXPECT_EQ(1, ch.closes);
  EXPECT_EQ(2, ch.priority);
}

// A real DispatcherCAN for channel 1 with no adapter loaded. The port name joins channel and node
// as "CAN:1:3", sending fails with VEXO_ERR_TRANSPORT, yet Open and Close still answer 0.
TEST(PortCANTest, NamesANodeOfAnAdapterChannel) {
  // No adapter is loaded here: the channel exists but is not open.
  DispatcherCAN ch(1);
  PortCAN port(3, &ch);
  EXPECT_STREQ("CAN:1:3", port.name);
  EXPECT_EQ(3, port.node);
  char text[40];
  port.GetName(text);
  EXPECT_STREQ("CAN.3 on  Ruzuza 1", text);
  EXPECT_EQ(VEXO_ERR_TRANSPORT, port.SendCommand(2));
  EXPECT_EQ(0, port.Open());
  EXPECT_EQ(0, port.Close());
}

// The longest description a channel gives (31 characters) is not cut, and
// nothing is written past the documented size.
struct LongChannel : RecordingChannel {
  void GetDescription(char* out) override { strcpy(out, "0123456789012345678901234567890"); }
};

// "CAN.127 on " is 11 characters and the description 31, so the 42-character result equals
// DisplayNameSize - 1. Pre-filling with 'x' lets the last check see that the byte at
// DisplayNameSize was never written.
TEST(PortCANTest, LongNamesAreWholeAndStayInsideTheHostsBuffer) {
  LongChannel ch;
  PortCAN port(127, &ch);
  char text[64];
  memset(text, 'x', sizeof text);
  port.GetName(text);
  EXPECT_STREQ("CAN.127 on 0123456789012345678901234567890", text);
  EXPECT_EQ(size_t(PortCAN::DisplayNameSize - 1), strlen(text));
  EXPECT_EQ('x', text[PortCAN::DisplayNameSize]);
}
}  // namespace
