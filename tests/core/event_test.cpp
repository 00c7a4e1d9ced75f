// The event every hand-over waits on: auto-reset events give each Set to one
// waiter, manual ones wake them all and stay set, and a wait ends at its
// time-out, not before.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/Event.h"

namespace {

using Clock = std::chrono::steady_clock;

TEST(Event, ASetBeforeTheWaitIsTakenOnceWhenAutoReset) {
  Event e;
  e.Set();
  EXPECT_TRUE(e.Wait(0));
  EXPECT_FALSE(e.Wait(0));
  Event m(true);
  m.Set();
  EXPECT_TRUE(m.Wait(0));
  EXPECT_TRUE(m.Wait(0));
  m.Reset();
  EXPECT_FALSE(m.Wait(0));
}

TEST(Event, AWaitEndsAtItsTimeOutNotBefore) {
  Event e;
  auto t0 = Clock::now();
  EXPECT_FALSE(e.Wait(150));
  EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(150));
}

// Each Set of an auto-reset event lets exactly one of several sleeping
// waiters through; a manual Set lets them all through.
TEST(Event, AutoResetWakesOneWaiterPerSetManualWakesAll) {
  for (bool manual : {false, true}) {
    SCOPED_TRACE(manual ? "manual" : "auto");
    Event e(manual);
    std::atomic<int> through{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 4; i++)
      waiters.emplace_back([&] {
        if (e.Wait(20000)) through++;
      });
    if (manual) {
      e.Set();
    } else {
      for (int k = 1; k <= 4; k++) {
        e.Set();
        auto end = Clock::now() + std::chrono::seconds(10);
        while (through.load() < k && Clock::now() < end) std::this_thread::yield();
        ASSERT_EQ(through.load(), k);
      }
    }
    for (auto& t : waiters) t.join();
    EXPECT_EQ(through.load(), 4);
  }
}

// Sets racing with waits are never lost: a ping-pong of many hand-overs
// between two threads ends, each side seeing every one of the other's.
TEST(Event, HandOversBetweenTwoThreadsAreNeverLost) {
  Event ping, pong;
  constexpr int kRounds = 20000;
  std::atomic<int> missed{0};
  std::thread other([&] {
    for (int i = 0; i < kRounds; i++) {
      if (!ping.Wait(10000)) missed++;
      pong.Set();
    }
  });
  for (int i = 0; i < kRounds; i++) {
    ping.Set();
    if (!pong.Wait(10000)) missed++;
  }
  other.join();
  EXPECT_EQ(missed.load(), 0);
}

}  // namespace
