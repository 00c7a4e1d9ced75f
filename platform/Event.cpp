#include "platform/Event.h"

#include <sched.h>

#include <chrono>

#include "platform/Clock.h"

namespace {
constexpr int64_t kSpinMicros = 200;

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}
}  // namespace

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
  int64_t spinUntil = Clock::NowMicros() + kSpinMicros;
  while (Clock::NowMicros() < spinUntil) {
    for (int i = 0; i < 64; i++) CpuRelax();
    if (TryTake()) return true;
    // Give way to a thread waiting for this processor (the one that is to
    // set the event, on a busy machine).
    sched_yield();
  }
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
