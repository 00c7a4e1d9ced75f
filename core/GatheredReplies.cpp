#include "core/GatheredReplies.h"

#include "core/RequestRegistry.h"

namespace {
// This thread's innermost scope. A plain pointer: a thread-local with a
// destructor would keep the library from being unloaded.
thread_local GatheredReplies* tCurrent = nullptr;
}  // namespace

GatheredReplies::GatheredReplies() : outer_(tCurrent) { tCurrent = this; }

GatheredReplies::~GatheredReplies() {
  Dispatch();
  tCurrent = outer_;
}

bool GatheredReplies::Gather(int slot, const Datagram& d, Port* source) {
  GatheredReplies* g = tCurrent;
  if (!g) return false;
  g->entries_.push_back({slot, d, source});
  return true;
}

void GatheredReplies::Dispatch(const std::function<bool()>& go) {
  if (entries_.empty()) return;
  std::vector<Entry> list;
  list.swap(entries_);
  // A handler that dispatches meanwhile does so at once (or into an outer
  // scope), never into the list being delivered.
  tCurrent = outer_;
  PendingRequests.DispatchGathered(list, go);
  tCurrent = this;
}
