#include "core/RequestRegistry.h"

#include <algorithm>
#include <memory>

#include "core/RequestHandler.h"

using Requests::Request;

namespace {
// This thread's innermost dispatch; each batch links to the one it is nested
// in. A handler that removes a request its own thread holds in flight must
// not wait for itself. A plain pointer: a thread-local with a destructor
// would keep the library from being unloaded while any thread that
// dispatched lives.
thread_local const RequestRegistry::Batch* tInnermost = nullptr;
}  // namespace

int RequestRegistry::Batch::HeldCount(const Request* r) const {
  int n = 0;
  for (int i = delivering_; i < n_; i++) n += At(i) == r;
  return n;
}

void RequestRegistry::Batch::Add(Request* r) {
  if (n_ < kOnStack)
    onStack_[n_] = r;
  else
    more_.push_back(r);
  n_++;
}

RequestRegistry::RequestRegistry() {
  for (List& l : lists_) l.head = l.tail = new Request(-99, -99, nullptr, 77);
}

Request* RequestRegistry::Register(int type, int address, Requests::RequestHandler* handler, int slot) {
  Request* r = new Request(type, address, handler, slot);
  RecursiveLock::Guard g(lock_);
  List& l = lists_[ListOf(slot)];
  r->order = nextOrder_++;
  l.tail->next = r;
  l.tail = r;
  r->linked = true;
  return r;
}

void RequestRegistry::Unregister(Request* request) {
  if (!request) return;
  RecursiveLock::Guard g(lock_);
  List& l = lists_[ListOf(request->slot)];
  for (Request* p = l.head; p->next; p = p->next) {
    if (p->next == request) {
      p->next = request->next;
      if (l.tail == request) l.tail = p;
      request->next = nullptr;
      request->linked = false;
      return;
    }
  }
}

void RequestRegistry::Remove(Request* request) {
  if (!request) return;
  Unregister(request);
  WaitDelivered(request);
  request->Release();
}

void RequestRegistry::WaitDelivered(Request* r) {
  int own = 0;
  for (const Batch* b = tInnermost; b; b = b->outer_) own += b->HeldCount(r);
  if (r->inFlight.load() <= own) return;
  // Bounded by the handler that is running: a delivery is a conversion and a
  // host callback, which must return quickly.
  std::unique_lock<std::mutex> l(drainMutex_);
  drained_.wait(l, [&] { return r->inFlight.load() <= own; });
}

void RequestRegistry::Finished(Request* r) {
  r->inFlight--;
  // Only a request that was unregistered can have a Remove waiting: the
  // common case takes no lock.
  if (!r->linked.load()) {
    { std::lock_guard<std::mutex> g(drainMutex_); }
    drained_.notify_all();
  }
}

std::vector<Request*> RequestRegistry::Match(int slot, const Datagram& d) {
  std::vector<Request*> out;
  ForEachMatch(slot, d, [&out](Request* r) { out.push_back(r); });
  return out;
}

void RequestRegistry::Collect(int slot, const Datagram& d, Batch* batch) {
  ForEachMatch(slot, d, [&](Request* r) {
    r->inFlight++;
    batch->Add(r);
  });
  batch->outer_ = tInnermost;
  tInnermost = batch;
}

void RequestRegistry::Deliver(Batch& batch, const Datagram& d, Port* source) {
  DeliverEach(batch, d, source, true);
  tInnermost = batch.outer_;
}

void RequestRegistry::DispatchGathered(const std::vector<GatheredReplies::Entry>& replies,
                                       const std::function<bool()>& go) {
  const size_t n = replies.size();
  if (n == 0) return;
  std::unique_ptr<Batch[]> batches(new Batch[n]);
  const Batch* outer = tInnermost;
  lock_.Lock();
  for (size_t i = 0; i < n; i++) {
    const GatheredReplies::Entry& e = replies[i];
    if (!DirectRead::DeferIfNotOwn(e.slot, e.d, e.source)) Collect(e.slot, e.d, &batches[i]);
  }
  lock_.Unlock();
  // Every batch is in this thread's chain until the last is over: a handler
  // that removes a request a later reply of the list holds in flight must
  // not wait for itself.
  bool hand = true;
  for (size_t i = 0; i < n; i++) {
    if (hand && go && batches[i].Count() > 0) hand = go();
    DeliverEach(batches[i], replies[i].d, replies[i].source, hand);
  }
  tInnermost = outer;
}

void RequestRegistry::DeliverEach(Batch& batch, const Datagram& d, Port* source, bool hand) {
  for (int i = 0; i < batch.Count(); i++) {
    Request* r = batch.At(i);
    // A request unregistered since the match (by an earlier handler of this
    // batch, or by another thread) takes nothing more.
    bool take = hand && r->linked.load();
    if (take && r->handler && (!source || r->handler->Accept(source)))
      r->handler->OnData(r->slot, d.address, double(d.value), d.raw, d.rawLength);
    // Marked done before the waiter is woken: a host thread that removes its
    // request right after its wait then finds nothing to wait for.
    batch.delivering_ = i + 1;
    Finished(r);
    if (take) r->event.Set();
    r->Release();
  }
}

int RequestRegistry::Count() {
  RecursiveLock::Guard g(lock_);
  int n = 0;
  for (const List& l : lists_)
    for (Request* r = l.head->next; r; r = r->next) n++;
  return n;
}

bool RequestRegistry::MatchesOnly(int slot, const Datagram& d, const Request* mine) {
  if (!mine || !mine->linked.load() || !Matches(mine, slot, d)) return false;
  const List* lists[2] = {&lists_[ListOf(slot)], slot >= 0 && slot < kSlotLists ? &lists_[kSlotLists] : nullptr};
  for (const List* l : lists)
    if (l)
      for (Request* r = l->head->next; r; r = r->next)
        if (r != mine && Matches(r, slot, d)) return false;
  return true;
}

void DispatchReply(int slot, const Datagram& d, Port* source) {
  if (GatheredReplies::Gather(slot, d, source)) return;
  DispatchReplyPrepared(source, [&](int* s, Datagram* out) {
    *s = slot;
    *out = d;
    return true;
  });
}
