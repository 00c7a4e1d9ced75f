// The stand-in adapter library's own contract, as the local channel relies
// on it: a receive call waits until a frame is there and fails once
// reception is disabled or the handle closed; the rate code is kept.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "tests/can/CanTestSupport.h"
#include "transport/can/CANAdapter.h"

namespace {
class SlmcpContract : public ::testing::Test {
 protected:
  void SetUp() override {
    UseAdapter();
    ASSERT_TRUE(bus.Start());
    ASSERT_TRUE(LoadCANAdapter());
    h = a.Open(1);
    ASSERT_NE(0u, h);
    ASSERT_TRUE(bus.WaitClients(1, 5000));
    bus.Attach(&node);
  }
  void TearDown() override {
    bus.Detach(&node);
    if (h) a.Close(h);
    UnloadCANAdapter();
    bus.Stop();
  }
  const CANAdapter& a = CANAdapterEntries;
  CanBus bus{BusPath(1)};
  ProbeNode node;
  CnHandle h = 0;
};

TEST_F(SlmcpContract, ReceiveWaitsForAFrameAndFailsOnceDisabled) {
  ASSERT_NE(0, a.RecieveEnable(h));
  CANPacket frames[4];
  std::atomic<int> result{-1}, count{0};
  std::thread rx([&] {
    int n = 4;
    result = a.RecievePackets(h, frames, &n);
    count = n;
  });
  usleep(100000);
  EXPECT_EQ(-1, result.load());  // still waiting
  bus.Transmit(MakeFrame(0x73000000, {6, 0, 0x35, 3, 0}), &node);
  rx.join();
  EXPECT_EQ(1, result.load());
  EXPECT_EQ(1, count.load());
  EXPECT_EQ(0x73000000u, frames[0].id);

  std::thread rx2([&] {
    int n = 4;
    result = a.RecievePackets(h, frames, &n);
  });
  usleep(50000);
  a.RecieveDisable(h);
  rx2.join();
  EXPECT_EQ(0, result.load());
  int n = 4;
  EXPECT_EQ(0, a.RecievePackets(h, frames, &n));  // disabled: fails at once
}

TEST_F(SlmcpContract, CloseWaitsForAPendingReceive) {
  ASSERT_NE(0, a.RecieveEnable(h));
  std::atomic<int> result{-1};
  std::thread rx([&] {
    CANPacket frames[4];
    int n = 4;
    result = a.RecievePackets(h, frames, &n);
  });
  usleep(50000);
  a.Close(h);
  h = 0;
  rx.join();
  EXPECT_EQ(0, result.load());
}

TEST_F(SlmcpContract, KeepsTheRateCodeAndTellsTheBus) {
  for (uint8_t code : {2, 0}) {
    int before = bus.RateRecords();
    ASSERT_NE(0, a.SetBaudRate(h, code));
    uint32_t reg = 99;
    ASSERT_NE(0, a.GetRegisters(h, 0, &reg));
    EXPECT_EQ(code, reg);
    for (int i = 0; i < 500 && bus.RateRecords() == before; i++) usleep(10000);
    EXPECT_EQ(code, bus.RateCode());
  }
}

TEST_F(SlmcpContract, SendsWholeRecordsAndRefusesLongOnes) {
  CANPacket f = MakeFrame(0x68600000, {5, 0, 0x35});
  f.flags = 0xFF;  // the library's own business: not passed on
  uint8_t sent = 0;
  ASSERT_NE(0, a.SendPackets(h, &f, 1, &sent));
  EXPECT_EQ(1, sent);
  ASSERT_TRUE(bus.WaitHostFrames(1, 5000));
  EXPECT_EQ(0, bus.HostFrames()[0].flags);
  f.len = 9;
  EXPECT_EQ(0, a.SendPackets(h, &f, 1, &sent));
}
// Frames that queue up while nobody receives come out whole, once each and in
// order, never more per call than the room the caller gave.
TEST_F(SlmcpContract, QueuedFramesComeInOrderWithinTheRoom) {
  ASSERT_NE(0, a.RecieveEnable(h));
  constexpr int kFrames = 100, kRoom = 3;
  for (int i = 0; i < kFrames; i++) bus.Transmit(MakeFrame(0x73000000u + uint32_t(i), {6, uint8_t(i)}), &node);
  std::vector<uint32_t> ids;
  for (int calls = 0; calls < kFrames && int(ids.size()) < kFrames; calls++) {
    CANPacket frames[kRoom + 5];
    for (CANPacket& f : frames) f = MakeFrame(0xDEAD, {});
    int n = kRoom;
    ASSERT_EQ(1, a.RecievePackets(h, frames, &n));
    ASSERT_GE(n, 1);
    ASSERT_LE(n, kRoom);
    for (int i = 0; i < n; i++) {
      EXPECT_EQ(2, frames[i].len);
      ids.push_back(frames[i].id);
    }
    for (int i = kRoom; i < kRoom + 5; i++) EXPECT_EQ(0xDEADu, frames[i].id);
  }
  ASSERT_EQ(size_t(kFrames), ids.size());
  for (int i = 0; i < kFrames; i++) EXPECT_EQ(0x73000000u + uint32_t(i), ids[size_t(i)]);
}
}  // namespace
