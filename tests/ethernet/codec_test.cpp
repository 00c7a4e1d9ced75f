/*
 * Checks transparent framing. A message goes between SOH 0x01 and ETX 0x03, with 0x01, 0x03 and
 * 0x1A sent as 0x1A followed by the byte plus 0x40, up to 128 message bytes. Decoding keeps
 * partial frames across calls and drops broken ones. SPSSocket is checked unconnected and for its
 * reference count.
 */
#include <gtest/gtest.h>

#include <vector>

#include "tests/ethernet/NetFixture.h"
#include "transport/ethernet/SPSSocket.h"
#include "transport/ethernet/TransparentCodec.h"

namespace {

// A null result, as for an over-long message, gives an empty vector.
std::vector<uint8_t> Encode(const std::vector<uint8_t>& m) {
  TransparentCodec c;
  int n = -1;
  const char* f = c.Encode(reinterpret_cast<const char*>(m.data()), int(m.size()), &n);
  if (!f) return {};
  return std::vector<uint8_t>(f, f + n);
}

// Feeds chunks in turn; collects every message that comes out.
std::vector<std::vector<uint8_t>> DecodeChunks(const std::vector<std::vector<uint8_t>>& chunks) {
  TransparentCodec c;
  std::vector<std::vector<uint8_t>> out;
  for (const auto& chunk : chunks) {
    int pos = 0, len = 0;
    while (const uint8_t* m = c.Decode(chunk.data(), &pos, int(chunk.size()), &len))
      out.emplace_back(m, m + len);
  }
  return out;
}

TEST(TransparentCodec, EncodesAndStuffs) {
  struct Case {
    std::vector<uint8_t> message, frame;
  } cases[] = {
      {Bytes({0x01, 0x03, 0x1A}), Bytes({0x01, 0x1A, 0x41, 0x1A, 0x43, 0x1A, 0x5A, 0x03})},
      {Bytes({0x10, 0x10}), Bytes({0x01, 0x10, 0x10, 0x03})},
      {{}, Bytes({0x01, 0x03})},
      {Bytes({0x16, 0x42, 0x03, 0x00, 0x00, 0x03, 0x05, 0x00, 0x10, 0x41}),
       Bytes({0x01, 0x16, 0x42, 0x1A, 0x43, 0x00, 0x00, 0x1A, 0x43, 0x05, 0x00, 0x10, 0x41, 0x03})},
  };
  for (const auto& c : cases) EXPECT_EQ(Encode(c.message), c.frame);
}

// Each 0x01 becomes two bytes: 128 × 2 + SOH + ETX = 258. 129 bytes or a negative length give
// null.
TEST(TransparentCodec, EncodeLimitIs128Bytes) {
  std::vector<uint8_t> all01(128, 0x01);
  EXPECT_EQ(Encode(all01).size(), 258u);
  TransparentCodec c;
  std::vector<char> big(129, 'a');
  int n = -1;
  EXPECT_EQ(c.Encode(big.data(), 129, &n), nullptr);
  EXPECT_EQ(c.Encode(big.data(), -1, &n), nullptr);
}

// 129 data bytes exceed the limit, so that frame is dropped while the frame right after it still
// decodes.
TEST(TransparentCodec, DecodesAcrossChunksAndRecoversFromBrokenFrames) {
  std::vector<uint8_t> longFrame{0x01};
  longFrame.insert(longFrame.end(), 129, 0x22);
  longFrame.push_back(0x03);
  std::vector<uint8_t> tail = Bytes({0x01, 0x55, 0x03});
  longFrame.insert(longFrame.end(), tail.begin(), tail.end());
  struct Case {
    const char* what;
    std::vector<std::vector<uint8_t>> chunks;
    std::vector<std::vector<uint8_t>> messages;
  } cases[] = {
      {"split over two chunks", {Bytes({0x01, 0x14, 0x05}), Bytes({0x00, 0x03})}, {Bytes({0x14, 0x05, 0x00})}},
      {"escape", {Bytes({0x01, 0x41, 0x1A, 0x43, 0x42, 0x03})}, {Bytes({0x41, 0x03, 0x42})}},
      {"escape split from its byte", {Bytes({0x01, 0x41, 0x1A}), Bytes({0x43, 0x03})}, {Bytes({0x41, 0x03})}},
      {"second SOH gives the frame up",
       {Bytes({0x01, 0xAA, 0xBB, 0x01, 0xCC, 0x03, 0x01, 0xDD, 0x03})},
       {Bytes({0xDD})}},
      {"bytes outside frames ignored", {Bytes({0x55, 0x03, 0x01, 0x66, 0x03, 0x77})}, {Bytes({0x66})}},
      {"empty frame", {Bytes({0x01, 0x03})}, {{}}},
      {"over-long frame dropped", {longFrame}, {Bytes({0x55})}},
  };
  // A second SOH inside a frame does not start a new one: 0xCC is lost along with 0xAA 0xBB, and
  // only the next SOH frame yields 0xDD.
  for (const auto& c : cases) EXPECT_EQ(DecodeChunks(c.chunks), c.messages) << c.what;
}

// A complete frame moves pos past its ETX, to 3; the unfinished frame after it returns null and
// leaves pos there.
TEST(TransparentCodec, DecodeLeavesPositionWhenIncomplete) {
  TransparentCodec c;
  std::vector<uint8_t> d = Bytes({0x01, 0x14, 0x03, 0x01, 0x15});
  int pos = 0, len = 0;
  ASSERT_NE(c.Decode(d.data(), &pos, int(d.size()), &len), nullptr);
  EXPECT_EQ(pos, 3);
  EXPECT_EQ(c.Decode(d.data(), &pos, int(d.size()), &len), nullptr);
  EXPECT_EQ(pos, 3);
}

TEST(SPSSocket, SendBeforeConnectSendsNothing) {
  SPSSocket s;
  EXPECT_EQ(s.Send("\x14\x05", 2, 0), 0);
  EXPECT_FALSE(s.IsConnected());
  EXPECT_EQ(s.Close(), 0);
}

// Release returns true once the count reaches 0.
TEST(SPSSocket, ReleaseCounts) {
  SPSSocket s;
  s.AddRef();
  s.AddRef();
  EXPECT_FALSE(s.Release());
  EXPECT_TRUE(s.Release());
  EXPECT_TRUE(s.Release());  // already 0: stays 0
  EXPECT_EQ(s.refCount.load(), 0);
}

TEST(SPSSocket, ReferenceCountsHoldAcrossThreads) {
  SPSSocket s;
  s.AddRef();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++)
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; i++) {
        s.AddRef();
        s.Release();
      }
    });
  for (auto& t : threads) t.join();
  // After 40000 AddRef and Release pairs over four threads, the count must be back to the one
  // reference taken first.
  EXPECT_EQ(s.refCount.load(), 1);
}

}  // namespace
