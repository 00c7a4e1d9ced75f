/*
 * A mutex-guarded list of deferred replies: Add appends, and Take swaps the whole list out at
 * once.
 */
#include "core/DeferredReplies.h"

void DeferredReplies::Add(int slot, const Datagram& d, Port* source) {
  std::lock_guard<std::mutex> g(mutex_);
  entries_.push_back({slot, d, source});
}

bool DeferredReplies::Take(std::vector<Entry>* out) {
  // Cleared first, so the swap leaves entries_ empty.
  out->clear();
  std::lock_guard<std::mutex> g(mutex_);
  if (entries_.empty()) return false;
  out->swap(entries_);
  return true;
}

bool DeferredReplies::Empty() {
  std::lock_guard<std::mutex> g(mutex_);
  return entries_.empty();
}
