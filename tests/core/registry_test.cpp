// The request registry and the dispatch step.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/Datagram.h"
#include "core/Port.h"
#include "core/RequestHandler.h"
#include "core/RequestRegistry.h"
#include "core/StreamSubscription.h"
#include "platform/Event.h"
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

// A handler that holds its delivery until released.
struct Blocker : Requests::RequestHandler {
  void OnData(int, int, double, const unsigned char*, int) override {
    entered.Set();
    release.Wait(10000);
    left = true;
  }
  Event entered{true, false};
  Event release{true, false};
  std::atomic<bool> left{false};
};

// Deliveries run outside the registry's lock: a reply for one device goes
// through while a handler of another device is still busy, and Remove of the
// busy request returns only once its handler is done.
TEST(Registry, DeliveriesRunOutsideTheLockAndRemoveWaitsForThem) {
  Blocker busy;
  std::vector<std::string> log;
  Recorder other(&log, "b");
  auto* ra = PendingRequests.Register(6, 0x10, &busy, 1);
  auto* rb = PendingRequests.Register(6, 0x10, &other, 2);
  std::thread a([] { DispatchReply(1, Reply(6, 0x10, 1), nullptr); });
  ASSERT_TRUE(busy.entered.Wait(10000));
  auto b = std::async(std::launch::async, [] { DispatchReply(2, Reply(6, 0x10, 2), nullptr); });
  bool wentPast = b.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  if (!wentPast) {  // held behind the busy delivery: let both end, then fail
    busy.release.Set();
    a.join();
    PendingRequests.Remove(ra);
    PendingRequests.Remove(rb);
    FAIL() << "a reply for another device waited for a busy handler";
  }
  EXPECT_EQ(log, std::vector<std::string>{"b:2:16:2:0"});
  auto removed = std::async(std::launch::async, [&] {
    PendingRequests.Remove(ra);
    return busy.left.load();
  });
  EXPECT_EQ(removed.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  busy.release.Set();
  EXPECT_TRUE(removed.get());  // the handler had finished when Remove returned
  a.join();
  PendingRequests.Remove(rb);
  EXPECT_EQ(PendingRequests.Count(), 0);
}

// A handler may remove its own request and the next one of the same batch:
// neither waits for itself, and the removed one gets nothing more.
TEST(Registry, AHandlerRemovesRequestsOfItsOwnDispatch) {
  std::vector<std::string> log;
  Recorder second(&log, "second");
  Requests::Request* mine = nullptr;
  Requests::Request* next = nullptr;
  struct Remover : Requests::RequestHandler {
    void OnData(int, int, double, const unsigned char*, int) override {
      PendingRequests.Remove(*self);
      PendingRequests.Remove(*other);
      *self = *other = nullptr;
    }
    Requests::Request** self;
    Requests::Request** other;
  } remover;
  remover.self = &mine;
  remover.other = &next;
  mine = PendingRequests.Register(6, 0x20, &remover, 0);
  next = PendingRequests.Register(6, 0x20, &second, 0);
  DispatchReply(0, Reply(6, 0x20, 5), nullptr);
  EXPECT_TRUE(log.empty());
  EXPECT_EQ(PendingRequests.Count(), 0);
}

// Replies gathered on one thread are matched together and delivered in
// order; a handler that removes a request a later reply of the same list
// holds does not wait for itself, and that reply no longer reaches it.
TEST(GatheredDispatch, DeliversInOrderAndAHandlerMayRemoveALaterOnesRequest) {
  std::vector<std::string> log;
  Recorder a(&log, "a"), late(&log, "late");
  Requests::Request* doomed = nullptr;
  struct Remover : Requests::RequestHandler {
    void OnData(int, int, double, const unsigned char*, int) override {
      PendingRequests.Remove(*target);
      *target = nullptr;
    }
    Requests::Request** target;
  } remover;
  remover.target = &doomed;
  auto* ra = PendingRequests.Register(6, 0x30, &a, 1);
  auto* rr = PendingRequests.Register(6, 0x31, &remover, 1);
  doomed = PendingRequests.Register(6, 0x32, &late, 1);
  auto run = std::async(std::launch::async, [] {
    GatheredReplies gathered;
    DispatchReply(1, Reply(6, 0x30, 1), nullptr);
    DispatchReply(1, Reply(6, 0x31, 2), nullptr);  // removes the next one's request
    DispatchReply(1, Reply(6, 0x32, 3), nullptr);
    DispatchReply(1, Reply(6, 0x30, 4), nullptr);
    gathered.Dispatch();
  });
  ASSERT_EQ(run.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "waited for itself";
  EXPECT_EQ(log, (std::vector<std::string>{"a:1:48:1:0", "a:1:48:4:0"}));
  EXPECT_EQ(doomed, nullptr);
  PendingRequests.Remove(ra);
  PendingRequests.Remove(rr);
  EXPECT_EQ(PendingRequests.Count(), 0);
}

// Once go() says no (a handler closed the link), the rest are let go
// undelivered: their requests are free to be removed at once.
TEST(GatheredDispatch, StopsDeliveringWhenGoSaysNo) {
  std::vector<std::string> log;
  Recorder a(&log, "a");
  auto* ra = PendingRequests.Register(6, 0x40, &a, 2);
  std::atomic<int> asked{0};
  {
    GatheredReplies gathered;
    for (int v = 1; v <= 3; v++) DispatchReply(2, Reply(6, 0x40, v), nullptr);
    EXPECT_TRUE(log.empty());  // nothing before the dispatch
    gathered.Dispatch([&] { return ++asked < 2; });
  }
  EXPECT_EQ(log, std::vector<std::string>{"a:2:64:1:0"});
  auto removed = std::async(std::launch::async, [&] { PendingRequests.Remove(ra); });
  EXPECT_EQ(removed.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(PendingRequests.Count(), 0);
}

}  // namespace
