#include "discovery/CANEnumerator.h"

#include <algorithm>

#include "core/Request.h"
#include "core/RequestRegistry.h"

CANEnumerator::CANEnumerator() : ids_{} {}

CANEnumerator::~CANEnumerator() { Unregister(); }

void CANEnumerator::OnData(int, int, double value, const unsigned char*, int) {
  // Truncated toward zero; only 1 to 127 are drives' node numbers (0 is
  // the library), anything else is noise that must place no device.
  if (!(value >= 1.0 && value < 128.0)) return;
  int n = int(value);
  std::lock_guard<std::mutex> g(mutex_);
  for (int i = 0; i < count_; i++)
    if (ids_[i] == n) return;
  if (count_ >= Capacity) return;
  ids_[count_++] = n;
}

std::vector<int> CANEnumerator::Sort() {
  std::lock_guard<std::mutex> g(mutex_);
  std::sort(ids_, ids_ + count_);
  return std::vector<int>(ids_, ids_ + count_);
}

void CANEnumerator::Reset() {
  std::lock_guard<std::mutex> g(mutex_);
  count_ = 0;
}

std::vector<int> CANEnumerator::Ids() {
  std::lock_guard<std::mutex> g(mutex_);
  return std::vector<int>(ids_, ids_ + count_);
}

int CANEnumerator::Count() {
  std::lock_guard<std::mutex> g(mutex_);
  return count_;
}

void CANEnumerator::Register() {
  if (!registration_) registration_ = PendingRequests.Register(6, ProbeAddress, this, -1);
}

void CANEnumerator::Unregister() {
  // Remove waits for deliveries in flight: no dispatch is inside OnData after it.
  PendingRequests.Remove(registration_);
  registration_ = nullptr;
}
