#include "core/RequestRegistry.h"

#include <algorithm>
#include <memory>

#include "core/DirectRead.h"
#include "core/HandedReplies.h"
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

RequestRegistry::Batch& RequestRegistry::Batch::operator=(Batch&& o) noexcept {
  for (int i = 0; i < kOnStack && i < o.n_; i++) onStack_[i] = o.onStack_[i];
  more_ = std::move(o.more_);
  n_ = o.n_;
  delivering_ = o.delivering_;
  outer_ = o.outer_;
  o.more_.clear();
  o.n_ = 0;
  o.delivering_ = 0;
  o.outer_ = nullptr;
  return *this;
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
  // A receive thread's handler: the batches handed to this thread are
  // delivered by it, after the handler returns (they will skip r).
  if (HandedReplies* q = HandedReplies::OfThisThread()) own += q->HeldCount(r);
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

bool RequestRegistry::Route(int slot, const Datagram& d, Port* source, Batch* batch, HandedReplies** wake) {
  DirectRead* reader = DirectRead::Current();
  if (!reader) {
    Collect(slot, d, batch);
    return true;
  }
  const Request* mine = reader->Mine();
  MatchedReply others{slot, d, source, Batch()};
  ForEachMatch(slot, d, [&](Request* r) {
    r->inFlight++;
    (r == mine ? *batch : others.batch).Add(r);
  });
  if (others.batch.Count() > 0) {
    HandedReplies* q = reader->HandOver();
    if (q && q->Push(std::move(others))) {
      *wake = q;
      if (q->Full()) reader->MarkBehind();
    } else
      DeliverEach(others.batch, d, source, false);  // the link has stopped
  }
  if (batch->Count() == 0) return false;
  batch->outer_ = tInnermost;
  tInnermost = batch;
  return true;
}

void RequestRegistry::DispatchGathered(const std::vector<GatheredReplies::Entry>& replies,
                                       const std::function<bool()>& go) {
  const size_t n = replies.size();
  if (n == 0) return;
  std::unique_ptr<Batch[]> batches(new Batch[n]);
  std::unique_ptr<bool[]> mine(new bool[n]);
  HandedReplies* wake = nullptr;
  const Batch* outer = tInnermost;
  lock_.Lock();
  for (size_t i = 0; i < n; i++) {
    const GatheredReplies::Entry& e = replies[i];
    mine[i] = Route(e.slot, e.d, e.source, &batches[i], &wake);
  }
  lock_.Unlock();
  if (wake) WakeReceiver(wake);
  // Every batch is in this thread's chain until the last is over: a handler
  // that removes a request a later reply of the list holds in flight must
  // not wait for itself.
  bool hand = true;
  for (size_t i = 0; i < n; i++) {
    if (!mine[i]) continue;
    if (hand && go && batches[i].Count() > 0) hand = go();
    DeliverEach(batches[i], replies[i].d, replies[i].source, hand);
  }
  tInnermost = outer;
}

void RequestRegistry::DeliverMatched(std::vector<MatchedReply>& list, const std::function<bool()>& enter,
                                     const std::function<void()>& leave) {
  const Batch* outer = tInnermost;
  // All in this thread's chain until the last is over (see DispatchGathered).
  for (MatchedReply& m : list) {
    m.batch.outer_ = tInnermost;
    tInnermost = &m.batch;
  }
  bool hand = true;
  for (MatchedReply& m : list) {
    bool entered = hand && (!enter || enter());
    hand = entered;
    DeliverEach(m.batch, m.d, m.source, hand);
    if (entered && leave) leave();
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

void WakeReceiver(HandedReplies* queue) { queue->Wake(); }

void DispatchReply(int slot, const Datagram& d, Port* source) {
  if (GatheredReplies::Gather(slot, d, source)) return;
  DispatchReplyPrepared(source, [&](int* s, Datagram* out) {
    *s = slot;
    *out = d;
    return true;
  });
}
