#include "core/DirectRead.h"

#include "core/DeferredReplies.h"
#include "core/RequestRegistry.h"

namespace {
// A plain pointer: a thread-local with a destructor would keep the library
// from being unloaded.
thread_local DirectRead* tCurrent = nullptr;
}  // namespace

DirectRead::DirectRead(Requests::Request* mine, DeferredReplies* later) : mine_(mine), later_(later), outer_(tCurrent) {
  tCurrent = this;
}

DirectRead::~DirectRead() { tCurrent = outer_; }

bool DirectRead::DeferIfNotOwn(int slot, const Datagram& d, Port* source) {
  DirectRead* c = tCurrent;
  if (!c || PendingRequests.MatchesOnly(slot, d, c->mine_)) return false;
  c->later_->Add(slot, d, source);
  c->deferred_++;
  if (c->mine_->linked.load() && RequestRegistry::Matches(c->mine_, slot, d)) c->mineDeferred_ = true;
  return true;
}

bool DirectRead::WaitRest(Requests::Request* r, int64_t deadlineMs) {
  int64_t left = deadlineMs - Clock::NowMs();
  return r->event.Wait(left > 0 ? int(left) : 0);
}
