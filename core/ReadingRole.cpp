#include "core/ReadingRole.h"

bool ReadingRole::TakeForHost() {
  std::lock_guard<std::mutex> g(lock_);
  if (stopped_ || role_ != Nobody) return false;
  role_ = Host;
  hostTurns_++;
  return true;
}

void ReadingRole::GiveBack() {
  bool wake;
  {
    std::lock_guard<std::mutex> g(lock_);
    role_ = Nobody;
    wake = receiverWaiting_;
  }
  if (wake) free_.notify_all();
}

bool ReadingRole::TakeForReceiver() {
  std::unique_lock<std::mutex> g(lock_);
  receiverWaiting_ = true;
  free_.wait(g, [this] { return role_ == Nobody || stopped_; });
  receiverWaiting_ = false;
  if (stopped_) return false;
  role_ = Receiver;
  return true;
}

void ReadingRole::ReleaseReceiver() {
  std::lock_guard<std::mutex> g(lock_);
  role_ = Nobody;
}

void ReadingRole::Stop() {
  {
    std::lock_guard<std::mutex> g(lock_);
    stopped_ = true;
  }
  free_.notify_all();
}

bool ReadingRole::HostReading() {
  std::lock_guard<std::mutex> g(lock_);
  return role_ == Host;
}
