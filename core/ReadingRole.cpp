/*
 * Arbitrates one line between host threads and the receive thread with a mutex and a condition
 * variable. A host takes the line only if it is free and never waits, while the receiver waits
 * until nobody reads. A hand-over flag wakes the receiver to deliver handed replies without taking
 * the line, and Stop ends every wait.
 */
#include "core/ReadingRole.h"

bool ReadingRole::TakeForHost() {
  std::lock_guard<std::mutex> g(lock_);
  if (stopped_ || role_ != Nobody) return false;
  role_ = Host;
  // The count grows only on a successful take, while the lock is held.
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
  // The notification happens outside the lock, and only when the receiver is waiting.
  if (wake) free_.notify_all();
}

bool ReadingRole::TakeForReceiver() {
  Turn t;
  // Hand-overs are skipped here; the loop keeps waiting until the line is taken or the link stops.
  while ((t = WaitTurn()) == HandOver) {
  }
  return t == Taken;
}

ReadingRole::Turn ReadingRole::WaitTurn() {
  std::unique_lock<std::mutex> g(lock_);
  receiverWaiting_ = true;
  // Bounded by the host's read (its time-out) and woken by each hand-over.
  free_.wait(g, [this] { return role_ == Nobody || stopped_ || handOver_; });
  receiverWaiting_ = false;
  if (stopped_) return Stopped;
  // Woken by a hand-over while a host still reads, so the flag is consumed and the line left
  // alone.
  if (role_ != Nobody) {
    handOver_ = false;
    return HandOver;
  }
  // Taking the line also consumes a pending hand-over.
  handOver_ = false;
  role_ = Receiver;
  return Taken;
}

bool ReadingRole::NotifyHandOver() {
  bool waiting;
  {
    std::lock_guard<std::mutex> g(lock_);
    handOver_ = true;
    waiting = receiverWaiting_;
  }
  if (waiting) free_.notify_all();
  return waiting;
}

void ReadingRole::ReleaseReceiver() {
  std::lock_guard<std::mutex> g(lock_);
  // No notification is needed: only the receiver waits, and it is the caller here.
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
