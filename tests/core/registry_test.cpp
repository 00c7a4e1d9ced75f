// The request registry and the dispatch step.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/Datagram.h"
#include "core/Port.h"
#include "core/RequestHandler.h"
#include "core/RequestRegistry.h"
#include "core/StreamSubscription.h"
#include "tests/support/TestPort.h"

namespace {

struct Recorder : Requests::RequestHandler {
  explicit Recorder(std::vector<std::string>* log_, const char* tag_, Port* accept_ = nullptr)
      : log(log_), tag(tag_), accept(accept_) {}
  bool Accept(Port* source) override { return !accept || source == accept; }
  void OnData(int slot, int address, double value, const unsigned char*, int rawLength) override {
    log->push_back(std::string(tag) + ":" + std::to_string(slot) + ":" + std::to_string(address) + ":" +
                   std::to_string(int(value)) + ":" + std::to_string(rawLength));
  }
  std::vector<std::string>* log;
  const char* tag;
  Port* accept;
};

Datagram Reply(int type, int address, int value) {
  Datagram d;
  d.type = type;
  d.address = address;
  d.value = value;
  return d;
}

TEST(Registry, MatchingRequestsAreServedInRegistrationOrder) {
  std::vector<std::string> log;
  Recorder any(&log, "any"), exact(&log, "exact"), other(&log, "other"), typeOnly(&log, "type");
  auto* r1 = PendingRequests.Register(-1, -1, &any, -1);
  auto* r2 = PendingRequests.Register(6, 0x10, &exact, 3);
  auto* r3 = PendingRequests.Register(6, 0x11, &other, 3);
  auto* r4 = PendingRequests.Register(6, -1, &typeOnly, 4);

  struct Case {
    int slot;
    Datagram d;
    std::vector<std::string> expected;
  } cases[] = {
      {3, Reply(6, 0x10, 7), {"any:-1:16:7:0", "exact:3:16:7:0"}},
      {4, Reply(6, 0x10, 7), {"any:-1:16:7:0", "type:4:16:7:0"}},
      {256, Reply(6, 0x10, 7), {"any:-1:16:7:0"}},  // no device: only any-slot requests
      {3, Reply(13, 0x10, 1), {"any:-1:16:1:0"}},
  };
  for (auto& c : cases) {
    log.clear();
    DispatchReply(c.slot, c.d, nullptr);
    EXPECT_EQ(log, c.expected);
  }
  EXPECT_TRUE(r2->event.Wait(0));  // set by the first case
  for (auto* r : {r1, r2, r3, r4}) PendingRequests.Remove(r);
  EXPECT_EQ(PendingRequests.Count(), 0);
}

TEST(Registry, RefusedRepliesStillWakeTheWaiter) {
  std::vector<std::string> log;
  TestPort mine(0, "A"), theirs(0, "B");
  Recorder gateway(&log, "gw", &mine);
  auto* r = PendingRequests.Register(0x17, -1, &gateway, -1);
  DispatchReply(0, Reply(0x17, 1, 1), &theirs);
  EXPECT_TRUE(log.empty());
  EXPECT_TRUE(r->event.Wait(0));
  DispatchReply(0, Reply(0x17, 1, 1), &mine);
  EXPECT_EQ(log.size(), 1u);
  // No source (CAN paths): Accept is not asked.
  DispatchReply(0, Reply(0x17, 1, 1), nullptr);
  EXPECT_EQ(log.size(), 2u);
  PendingRequests.Remove(r);
}

TEST(Registry, UnregisteringTwiceOrNullDoesNothing) {
  std::vector<std::string> log;
  Recorder h(&log, "h");
  auto* r = PendingRequests.Register(6, 1, &h, 0);
  PendingRequests.Unregister(r);
  PendingRequests.Unregister(r);
  PendingRequests.Unregister(nullptr);
  PendingRequests.Remove(nullptr);
  r->Release();
  EXPECT_EQ(PendingRequests.Count(), 0);
}

int streamedCalls = 0;
void CountStreamed(int, int, double, const unsigned char*, int) { streamedCalls++; }

TEST(Registry, StreamWithoutDeviceGetsNothing) {
  streamedCalls = 0;
  Requests::StreamSubscription stream(5, 0x10, CountStreamed);  // slot 5 is empty
  auto* r = PendingRequests.Register(6, 0x10, &stream, 5);
  DispatchReply(5, Reply(6, 0x10, 1), nullptr);
  EXPECT_EQ(streamedCalls, 0);
  PendingRequests.Remove(r);
}

TEST(Registry, RawBytesTravelWithTheReply) {
  std::vector<std::string> log;
  Recorder h(&log, "h");
  auto* r = PendingRequests.Register(0x17, -1, &h, -1);
  Datagram d = Reply(0x17, 2, 3);
  unsigned char bytes[40];
  for (int i = 0; i < 40; i++) bytes[i] = uint8_t(i);
  EXPECT_EQ(d.SetRaw(bytes, 40), 23);  // never more than the record holds
  DispatchReply(1, d, nullptr);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0], "h:-1:2:3:23");
  PendingRequests.Remove(r);
}

TEST(Registry, AReadReplyArrivingLateIsDropped) {
  std::vector<std::string> log;
  Recorder h(&log, "h");
  auto* r = PendingRequests.Register(6, 1, &h, 0);
  PendingRequests.Remove(r);
  DispatchReply(0, Reply(6, 1, 1), nullptr);
  EXPECT_TRUE(log.empty());
}

}  // namespace
