// The frame builder, the datagram index and the frame walk as byte tables.
#include <gtest/gtest.h>

#include <vector>

#include "ethercat/DispatcherEtherCAT.h"
#include "ethercat/EtherCATFrame.h"
#include "ethercat/RequestConsumer.h"
#include "tests/support/Hex.h"

namespace {

// One frame size: the payload bytes, the length BuildFrame must return, and the bytes expected at
// offsets 14 and 15.
struct FrameCase {
  int payload;
  int length;
  uint8_t header0, header1;
};

TEST(EtherCATFrame, LengthPaddingAndHeader) {
  // Byte 14 is the payload plus 12 (2 → 0x0E, 32 → 0x2C, 128 → 0x8C); the frame is 26 bytes, the
  // payload and a 2-byte working counter, so 2 gives 30, padded to 60, 32 gives exactly 60 and 128
  // gives 156.
  const FrameCase cases[] = {{2, 60, 0x0E, 0x10}, {32, 60, 0x2C, 0x10}, {128, 156, 0x8C, 0x10}};
  for (const FrameCase& c : cases) {
    SCOPED_TRACE(c.payload);
    EtherCATDatagram d;
    std::vector<uint8_t> data(size_t(c.payload), 0xAB);
    InitDatagram(d, 4, 0x0003, 0x0130, uint16_t(c.payload), data.data());
    uint8_t out[EtherCATFrame::BufferSize];
    // Filling with 0x55 first shows that every byte up to n, padding included, is written by
    // BuildFrame and not left over.
    memset(out, 0x55, sizeof out);
    int n = EtherCATFrame::BuildFrame(out, d, 0x42);
    ASSERT_EQ(c.length, n);
    // The first 26 bytes are all that comes before the payload: two 6-byte address fields,
    // EtherType 0x88A4, the two header bytes, command 4, index 0x42, ADP 0x0003 and ADO 0x0130
    // little-endian, the length and two zero bytes.
    const std::vector<uint8_t> head(out, out + 26);
    EXPECT_EQ(Hex({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFC, 0x75, 0x16, 0x56, 0xDA, 0x97, 0x88, 0xA4, c.header0,
                   c.header1, 0x04, 0x42, 0x03, 0x00, 0x30, 0x01, uint8_t(c.payload & 0xFF), uint8_t(c.payload >> 8),
                   0x00, 0x00}),
              Hex(head));
    for (int i = 0; i < c.payload; i++) {
      ASSERT_EQ(0xAB, out[26 + i]);
    }
    // Working counter 0, then zero padding up to 60 bytes.
    for (int i = 26 + c.payload; i < n; i++) {
      ASSERT_EQ(0, out[i]) << "byte " << i;
    }
  }
}

// The length 0xF802 loses its high bits and becomes 2, the index set beforehand survives and irq
// is cleared.
TEST(EtherCATFrame, InitDatagramMasksLengthAndLeavesIndex) {
  EtherCATDatagram d;
  d.index = 9;
  InitDatagram(d, 5, 1, 2, 0xF802, nullptr);
  EXPECT_EQ(2, d.length);
  EXPECT_EQ(9, d.index);
  EXPECT_EQ(0, d.irq);
}

// Records what the master hands to its consumer.
class Recorder : public RequestConsumer {
 public:
  using RequestConsumer::RequestConsumer;
  // One recorded callback; error is true only for OnError, which records ADP 0 and no data.
  struct Call {
    bool error;
    uint16_t adp;
    std::vector<uint8_t> data;
  };
  void OnResponse(uint16_t adp, const uint8_t* data, uint16_t len) override {
    calls.push_back({false, adp, std::vector<uint8_t>(data, data + len)});
  }
  void OnError() override { calls.push_back({true, 0, {}}); }
  std::vector<Call> calls;
};

// Builds a one-datagram frame with command 4 and ADO 0x0130, then overwrites the first source byte
// and the working counter's low byte, which sits right after the payload at 26 + payload size.
std::vector<uint8_t> OneDatagramFrame(uint8_t source0, uint16_t adp, std::vector<uint8_t> payload, uint16_t wkc,
                                      uint8_t index = 7) {
  EtherCATDatagram d;
  InitDatagram(d, 4, adp, 0x0130, uint16_t(payload.size()), payload.data());
  uint8_t out[EtherCATFrame::BufferSize];
  int n = EtherCATFrame::BuildFrame(out, d, index);
  out[6] = source0;
  out[26 + payload.size()] = uint8_t(wkc);
  return std::vector<uint8_t>(out, out + n);
}

TEST(EtherCATReceive, OwnFramesIgnoredReturnedFramesProcessed) {
  DispatcherEtherCAT master("");
  Recorder r(&master);
  master.SetConsumer(&r);
  // Source byte 0xFC, as BuildFrame writes it, marks the master's own outgoing frame, so nothing
  // reaches the consumer; 0xFE below is taken as a returned frame.
  std::vector<uint8_t> own = OneDatagramFrame(0xFC, 3, {0x12, 0x00}, 1);
  master.OnCapturedFrame(own.data(), own.size());
  EXPECT_TRUE(r.calls.empty());
  std::vector<uint8_t> back = OneDatagramFrame(0xFE, 3, {0x12, 0x00}, 1);
  master.OnCapturedFrame(back.data(), back.size());
  ASSERT_EQ(1u, r.calls.size());
  EXPECT_FALSE(r.calls[0].error);
  EXPECT_EQ(3, r.calls[0].adp);
  EXPECT_EQ(Hex({0x12, 0x00}), Hex(r.calls[0].data));
  // Another EtherType is not EtherCAT.
  back[13] = 0x00;
  master.OnCapturedFrame(back.data(), back.size());
  EXPECT_EQ(1u, r.calls.size());
  // Detaches r before it is destroyed at the end of the test.
  master.ClearConsumer();
}

TEST(EtherCATReceive, WorkingCounterZeroCallsOnErrorWithItsIndex) {
  DispatcherEtherCAT master("");
  Recorder r(&master);
  master.SetConsumer(&r);
  // Index 0x5D is printed in decimal, as 93, in the message checked below.
  std::vector<uint8_t> f = OneDatagramFrame(0xFE, 3, {0, 0}, 0, 0x5D);
  testing::internal::CaptureStdout();
  master.OnCapturedFrame(f.data(), f.size());
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ("Dgram 93 reception is not confirmed\n", out);
  ASSERT_EQ(1u, r.calls.size());
  EXPECT_TRUE(r.calls[0].error);
  master.ClearConsumer();
}

TEST(EtherCATReceive, TwoDatagramsInOneFrameBothInOrder) {
  DispatcherEtherCAT master("");
  Recorder r(&master);
  master.SetConsumer(&r);
  // Datagram 1: ADP 1, 2 bytes, more-datagrams bit; datagram 2: ADP 2, 4 bytes.
  std::vector<uint8_t> f = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 0, 0, 0, 0, 0, 0x88, 0xA4, 0x1A, 0x10,
                            4, 1, 0x01, 0x00, 0x30, 0x01, 0x02, 0x80, 0, 0, 0xAA, 0xBB, 1, 0,
                            4, 2, 0x02, 0x00, 0x30, 0x01, 0x04, 0x00, 0, 0, 1, 2, 3, 4, 1, 0};
  master.OnCapturedFrame(f.data(), f.size());
  ASSERT_EQ(2u, r.calls.size());
  EXPECT_EQ(1, r.calls[0].adp);
  EXPECT_EQ(Hex({0xAA, 0xBB}), Hex(r.calls[0].data));
  EXPECT_EQ(2, r.calls[1].adp);
  EXPECT_EQ(Hex({1, 2, 3, 4}), Hex(r.calls[1].data));
  master.ClearConsumer();
}

// Length fields, working counter or the chain pointing past the captured
// bytes: the walk stops there and hands nothing it has not seen whole.
TEST(EtherCATReceive, NothingReadBeyondCapturedBytes) {
  DispatcherEtherCAT master("");
  Recorder r(&master);
  master.SetConsumer(&r);
  std::vector<uint8_t> f = OneDatagramFrame(0xFE, 3, {0x12, 0x00}, 1);
  // One datagram with 2 payload bytes needs 26 + 2 + 2 = 30 bytes, so each cut from 0 to 29 bytes
  // lacks a whole datagram and must give no call.
  for (size_t captured = 0; captured < 30; captured++) {
    std::vector<uint8_t> cut(f.begin(), f.begin() + long(captured));  // exact size for ASan
    master.OnCapturedFrame(cut.data(), cut.size());
  }
  EXPECT_TRUE(r.calls.empty());
  // Declared length 0x1FF in a 60-byte frame.
  f[22] = 0xFF;
  f[23] = 0x01;
  master.OnCapturedFrame(f.data(), f.size());
  EXPECT_TRUE(r.calls.empty());
  // A chain bit on the last datagram: the one whole datagram, nothing after.
  std::vector<uint8_t> g = OneDatagramFrame(0xFE, 3, {0x12, 0x00}, 1);
  // 30 bytes hold exactly the one datagram, so the chain bit points past the end.
  g.resize(30);
  g[23] |= 0x80;
  master.OnCapturedFrame(g.data(), g.size());
  EXPECT_EQ(1u, r.calls.size());
  master.ClearConsumer();
}

TEST(EtherCATSend, IndexSharedAcrossMastersWraps) {
  std::vector<uint8_t> indices;
  DispatcherEtherCAT a(""), b("");
  // Byte 17 of each sent frame is the datagram index.
  auto record = [&](const uint8_t* f, int) { indices.push_back(f[17]); };
  a.SetFrameSink(record);
  b.SetFrameSink(record);
  EtherCATDatagram d;
  InitDatagram(d, 4, 1, 0x130, 2, nullptr);
  // The 257 sends alternate between a and b; because both draw from one counter, each index is the
  // first plus i modulo 256, the 257th equals the first, and d keeps the last index assigned.
  for (int i = 0; i < 257; i++) (i % 2 ? b : a).SendDatagram(d);
  ASSERT_EQ(257u, indices.size());
  for (int i = 1; i < 257; i++) {
    EXPECT_EQ(uint8_t(indices[0] + i), indices[size_t(i)]);
  }
  EXPECT_EQ(indices[0], indices[256]);
  EXPECT_EQ(indices[256], d.index);
}

TEST(EtherCATSend, MasterWithoutAdapterSendsNothingAndGivesUp) {
  DispatcherEtherCAT master("no-such-adapter-x");
  // An adapter name that does not open leaves AdapterOpen false; Run must then end with timedOut
  // set and no callback recorded.
  EXPECT_FALSE(master.AdapterOpen());
  Recorder r(&master);
  InitDatagram(r.datagram, 4, 1, 0x130, 2, nullptr);
  r.Run();
  EXPECT_TRUE(r.timedOut);
  EXPECT_TRUE(r.calls.empty());
}

}  // namespace
