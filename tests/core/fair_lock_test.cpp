// The device lock hands over in arrival order and stays re-entrant.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/FairRecursiveLock.h"

namespace {

TEST(FairRecursiveLock, WaitersEnterInArrivalOrder) {
  FairRecursiveLock lock;
  lock.Lock();
  lock.Lock();  // re-entry takes no ticket
  std::mutex orderLock;
  std::vector<int> order;
  std::vector<std::thread> waiters;
  for (int i = 0; i < 6; i++) {
    waiters.emplace_back([&, i] {
      FairRecursiveLock::Guard g(lock);
      std::lock_guard<std::mutex> o(orderLock);
      order.push_back(i);
    });
    // The next waiter starts only once this one holds its ticket.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (lock.Waiting() < i + 1 && std::chrono::steady_clock::now() < end) std::this_thread::yield();
    ASSERT_EQ(lock.Waiting(), i + 1);
  }
  lock.Unlock();
  {
    std::lock_guard<std::mutex> o(orderLock);
    EXPECT_TRUE(order.empty()) << "entered while the lock was still held once";
  }
  lock.Unlock();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(lock.Waiting(), 0);
}

TEST(FairRecursiveLock, ARelockingHolderQueuesBehindWaiters) {
  FairRecursiveLock lock;
  std::atomic<int> waiterEntered{0};
  lock.Lock();
  std::thread waiter([&] {
    FairRecursiveLock::Guard g(lock);
    waiterEntered = 1;
  });
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (lock.Waiting() < 1 && std::chrono::steady_clock::now() < end) std::this_thread::yield();
  lock.Unlock();
  lock.Lock();  // must wait for the thread that came first
  EXPECT_EQ(waiterEntered.load(), 1);
  lock.Unlock();
  waiter.join();
}

}  // namespace
