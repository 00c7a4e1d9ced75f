#include "platform/Event.h"

#include <chrono>

void Event::Set() {
  {
    std::lock_guard<std::mutex> g(mutex_);
    set_ = true;
  }
  if (manual_)
    cv_.notify_all();
  else
    cv_.notify_one();
}

void Event::Reset() {
  std::lock_guard<std::mutex> g(mutex_);
  set_ = false;
}

bool Event::Wait(int timeoutMs) {
  std::unique_lock<std::mutex> l(mutex_);
  if (timeoutMs < 0) {
    cv_.wait(l, [this] { return set_; });
  } else if (!cv_.wait_for(l, std::chrono::milliseconds(timeoutMs), [this] { return set_; })) {
    return false;
  }
  if (!manual_) set_ = false;
  return true;
}
