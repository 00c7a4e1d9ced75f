#include "core/RequestRegistry.h"

#include "core/RequestHandler.h"

using Requests::Request;

RequestRegistry::RequestRegistry() : head_(new Request(-99, -99, nullptr, 77)) {}

Request* RequestRegistry::Register(int type, int address, Requests::RequestHandler* handler, int slot) {
  Request* r = new Request(type, address, handler, slot);
  RecursiveLock::Guard g(lock_);
  Request* tail = head_;
  while (tail->next) tail = tail->next;
  tail->next = r;
  return r;
}

void RequestRegistry::Unregister(Request* request) {
  if (!request) return;
  RecursiveLock::Guard g(lock_);
  for (Request* p = head_; p->next; p = p->next) {
    if (p->next == request) {
      p->next = request->next;
      request->next = nullptr;
      return;
    }
  }
}

void RequestRegistry::Remove(Request* request) {
  if (!request) return;
  Unregister(request);
  request->Release();
}

std::vector<Request*> RequestRegistry::Match(int slot, const Datagram& d) {
  std::vector<Request*> out;
  ForEachMatch(slot, d, [&out](Request* r) { out.push_back(r); });
  return out;
}

int RequestRegistry::Count() {
  RecursiveLock::Guard g(lock_);
  int n = 0;
  for (Request* r = head_->next; r; r = r->next) n++;
  return n;
}

namespace {
// One matched request takes the reply.
void Deliver(Request* r, const Datagram& d, Port* source) {
  if (r->handler && (!source || r->handler->Accept(source)))
    r->handler->OnData(r->slot, d.address, double(d.value), d.raw, d.rawLength);
  r->event.Set();
}
}  // namespace

void DispatchReply(int slot, const Datagram& d, Port* source) {
  PendingRequests.Lock();
  // Handlers may change the list, so the matches are taken first. A reply
  // matches a request or two as a rule: those stay on the stack, and the
  // receive thread allocates nothing under the lock.
  constexpr int kOnStack = 8;
  Request* onStack[kOnStack];
  std::vector<Request*> more;
  int n = 0;
  PendingRequests.ForEachMatch(slot, d, [&](Request* r) {
    if (n < kOnStack)
      onStack[n] = r;
    else
      more.push_back(r);
    n++;
  });
  for (int i = 0; i < n; i++) {
    Request* r = i < kOnStack ? onStack[i] : more[size_t(i - kOnStack)];
    Deliver(r, d, source);
    r->Release();
  }
  PendingRequests.Unlock();
}
