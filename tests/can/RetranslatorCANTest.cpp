/*
 * Tests RetranslatorCAN, a CAN dispatcher that takes frames relayed by a carrier into a bounded
 * buffer and sends by writing records to that carrier. The fixture builds the gateway without its
 * receive thread, so tests call Read themselves. Reads drain up to the caller's room in arrival
 * order and block until a frame or a wake-up. A full buffer drops its oldest frame. Other tests
 * check the written record layout, names, and description truncation. They also check that
 * deleting a gateway, directly or through RetranslatorList::Clear, stops its thread and removes
 * its PendingRequests registration.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "tests/can/CanTestSupport.h"
#include "tests/can/FakeCarrier.h"
#include "transport/can/RetranslatorCAN.h"
#include "transport/can/RetranslatorList.h"

namespace {
const uint32_t kReplyFromNode3 = 0x73000000;

// Numbered frames carry a counter in data bytes 3 and 4, low byte first, so order can be checked
// after buffering. For example, i = 300 gives bytes 0x2C, 0x01.
CANPacket Numbered(int i) { return MakeFrame(kReplyFromNode3, {6, 0, 0x10, uint8_t(i), uint8_t(i >> 8)}); }

int NumberOf(const CANPacket& f) { return f.data[3] | f.data[4] << 8; }

// A gateway without its receive thread, so the test takes frames itself.
class GatewayBuffer : public ::testing::Test {
 protected:
  FakeCarrier carrier;
  // The false argument leaves out the receive thread; the later tests use the one-argument form,
  // which starts it.
  RetranslatorCAN gateway{&carrier, false};
  CANPacket out[128];
};

TEST_F(GatewayBuffer, ReadsWhatIsBufferedUpToTheRoomGiven) {
  struct Case {
    int buffered;
    std::vector<int> reads;  // frames returned by successive reads of 128
  } const cases[] = {{3, {3}}, {200, {128, 72}}, {128, {128}}};
  // next runs on across cases because the fixture's buffer is shared, and each case checks numbers
  // from its own first. With 200 buffered, two reads of room 128 return 128 then 72, and the
  // buffer is empty afterwards.
  int next = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.buffered);
    int first = next;
    for (int i = 0; i < c.buffered; i++) carrier.Relay(Numbered(next++));
    ASSERT_EQ(c.buffered, gateway.Buffered());
    int expect = first;
    for (int want : c.reads) {
      int n = 128;
      ASSERT_EQ(0, gateway.Read(out, &n));
      ASSERT_EQ(want, n);
      for (int i = 0; i < n; i++) EXPECT_EQ(expect++, NumberOf(out[i]));
    }
    EXPECT_EQ(0, gateway.Buffered());
  }
}

// The first Read blocks until the delayed relay lands. The second shows that a wake-up caused by a
// refused frame from another carrier returns result 0 with no frames instead of waiting again.
TEST_F(GatewayBuffer, WaitsForAFrameAndReturnsNothingOnAnEmptyWakeUp) {
  std::thread later([&] {
    usleep(250000);  // more than two wait steps
    carrier.Relay(Numbered(42));
  });
  int n = 128;
  ASSERT_EQ(0, gateway.Read(out, &n));
  later.join();
  ASSERT_EQ(1, n);
  EXPECT_EQ(42, NumberOf(out[0]));

  // A relayed frame of another carrier is refused but wakes the reader.
  FakeCarrier other("COM9");
  std::thread wake([&] {
    usleep(50000);
    other.Relay(Numbered(7));
  });
  n = 128;
  ASSERT_EQ(0, gateway.Read(out, &n));
  wake.join();
  EXPECT_EQ(0, n);
  EXPECT_EQ(0, gateway.Buffered());
}

TEST_F(GatewayBuffer, AFullBufferGivesUpItsOldestFrame) {
  // Relaying Capacity + 3 frames overflows by three, so frames 0, 1 and 2 are dropped and Dropped
  // reports 3. Reading then starts at 3. Numbers are masked with 0xFFFF because NumberOf keeps
  // only two bytes.
  for (int i = 0; i < RetranslatorCAN::Capacity + 3; i++) carrier.Relay(Numbered(i));
  EXPECT_EQ(RetranslatorCAN::Capacity, gateway.Buffered());
  EXPECT_EQ(3, gateway.Dropped());
  int expect = 3;
  while (gateway.Buffered() > 0) {
    int n = 128;
    ASSERT_EQ(0, gateway.Read(out, &n));
    for (int i = 0; i < n; i++) ASSERT_EQ(expect++ & 0xFFFF, NumberOf(out[i]));
  }
  EXPECT_EQ(RetranslatorCAN::Capacity + 3, expect);
}

TEST_F(GatewayBuffer, SendsThroughTheCarrierAndNamesIt) {
  const uint8_t data[] = {5, 0, 0x35};
  EXPECT_EQ(0, gateway.Send(5, data, 3));
  const uint8_t traj[] = {7, 1};
  EXPECT_EQ(0, gateway.SendRaw(18, 7, traj, 2));
  auto w = carrier.Writes();
  ASSERT_EQ(2u, w.size());
  // SendRaw(18, 7, traj, 2) writes 18, 7, the length 2, then the payload. Send(5, data, 3) writes
  // 0x0d ahead of node 5, the length 3 and the payload.
  EXPECT_EQ(std::string("\x0d\x05\x03\x05\x00\x35", 6), w[0]);
  EXPECT_EQ(std::string("\x12\x07\x02\x07\x01", 5), w[1]);
  char text[64];
  gateway.GetName(text);
  EXPECT_STREQ("CANR", text);
  gateway.GetDescription(text);
  EXPECT_STREQ("COM4", text);
  gateway.Open();
  gateway.Close();
  EXPECT_EQ(1, carrier.opens);
  EXPECT_EQ(1, carrier.closes);
}

TEST(GatewayDescription, IsCutAt31Characters) {
  // The carrier name is longer than 31 characters, so GetDescription must cut it to 31.
  FakeCarrier carrier("a-carrier-name-of-thirty-four-ch");
  RetranslatorCAN gateway(&carrier, false);
  char text[64];
  gateway.GetDescription(text);
  EXPECT_EQ(31u, strlen(text));
}

// With the thread running, a frame marked damaged still reaches the waiting Collector. A flood
// thread then keeps relaying while the gateway is deleted, and a relay after deletion adds no
// replies.
TEST(GatewayThread, DispatchesDamagedFramesAndStopsCleanly) {
  int before = PendingRequests.Count();
  FakeCarrier carrier;
  Collector replies(6, 0x10, -1);
  auto* gateway = new RetranslatorCAN(&carrier);
  CANPacket damaged = Numbered(1);
  damaged.flags = 0x03;  // the Ethernet decoder's checksum mark
  carrier.Relay(damaged);
  ASSERT_TRUE(replies.WaitFor(1));
  EXPECT_EQ(1, replies.Replies()[0].value);

  std::atomic<bool> stop{false};
  std::thread flood([&] {
    for (int i = 0; !stop; i++) carrier.Relay(Numbered(i));
  });
  ASSERT_TRUE(replies.WaitFor(50));
  delete gateway;  // stop flag, join, then the registration goes
  stop = true;
  flood.join();
  // before + 1 because the Collector built in this test is itself a registered request.
  EXPECT_EQ(before + 1, PendingRequests.Count());  // only the collector is left
  size_t seen = replies.Replies().size();
  carrier.Relay(Numbered(9));
  EXPECT_EQ(seen, replies.Replies().size());
}

// Each gateway adds one PendingRequests entry when built, so the count rises by 2. Clear, which
// deletes them, brings it back to before.
TEST(GatewayList, ClearDeletesTheGateways) {
  int before = PendingRequests.Count();
  FakeCarrier a("COM1"), b("COM2");
  RetranslatorList list;
  list.Add(new RetranslatorCAN(&a));
  list.Add(new RetranslatorCAN(&b));
  EXPECT_EQ(2, list.Count());
  EXPECT_EQ(before + 2, PendingRequests.Count());
  list.Clear();
  EXPECT_EQ(0, list.Count());
  EXPECT_EQ(before, PendingRequests.Count());
}
}  // namespace
