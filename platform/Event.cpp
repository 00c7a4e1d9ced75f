#include "platform/Event.h"

#include <chrono>

// Waiting sleeps at once. A waiter used to spin up to 200 µs first: it bought
// little latency (the reply still needs the receive thread's own wake-up)
// and cost a whole core per waiting thread, and the gateway threads paid it
// on every idle wake-up.

void Event::Set() {
  {
    std::lock_guard<std::mutex> g(mutex_);
    set_.store(true);
  }
  if (sleepers_.load() == 0) return;
  if (manual_)
    cv_.notify_all();
  else
    cv_.notify_one();
}

void Event::Reset() {
  std::lock_guard<std::mutex> g(mutex_);
  set_.store(false);
}

bool Event::TryTake() {
  if (manual_) return set_.load();
  bool expected = true;
  return set_.compare_exchange_strong(expected, false);
}

bool Event::Wait(int timeoutMs) {
  if (TryTake()) return true;
  if (timeoutMs == 0) return false;
  std::unique_lock<std::mutex> l(mutex_);
  sleepers_++;
  bool got;
  if (timeoutMs < 0) {
    cv_.wait(l, [this] { return TryTake(); });
    got = true;
  } else {
    got = cv_.wait_for(l, std::chrono::milliseconds(timeoutMs), [this] { return TryTake(); });
  }
  sleepers_--;
  return got;
}
