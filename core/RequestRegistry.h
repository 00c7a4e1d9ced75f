#pragma once
#include <vector>

#include "core/Datagram.h"
#include "core/Request.h"
#include "platform/RecursiveLock.h"

class Port;
namespace Requests {
class RequestHandler;
}

// Every pending request and subscription, in order of registration, behind
// one re-entrant lock.
//
// Threads and locks: Register/Unregister run on host threads, scans and
// gateway set-up; DispatchReply runs on every link's receive thread and holds
// the lock for the whole dispatch, handlers and host callbacks included.
// Lock order: a device's lock, then this lock, then a gateway's buffer lock
// or a link's write lock. No link's send path takes this lock. DeviceTable
// entries are changed only under this lock, so a dispatch never sees a
// device that is being deleted.
class RequestRegistry {
 public:
  RequestRegistry();
  Requests::Request* Register(int type, int address, Requests::RequestHandler* handler, int slot);
  // Unlinks when registered; never releases. Null and unknown: nothing.
  void Unregister(Requests::Request* request);
  // Unregister followed by the maker's Release (null: nothing).
  void Remove(Requests::Request* request);
  void Lock() { lock_.Lock(); }
  void Unlock() { lock_.Unlock(); }
  // Caller holds the lock. Matching requests in list order, each AddRef'd.
  std::vector<Requests::Request*> Match(int slot, const Datagram& d);
  // As Match, handing each request to take(r) instead of a new vector, so
  // the caller chooses where they go. take must leave the list alone.
  template <class Take>
  void ForEachMatch(int slot, const Datagram& d, Take&& take) {
    for (Requests::Request* r = head_->next; r; r = r->next) {
      if ((r->slot == slot || r->slot == -1) && (r->type == -1 || r->type == d.type) &&
          (r->address == -1 || r->address == d.address)) {
        r->AddRef();
        take(r);
      }
    }
  }
  int Count();

 private:
  RecursiveLock lock_;
  Requests::Request* head_;  // sentinel, never matched or removed
};

// The one registry; built at load, never destroyed.
extern RequestRegistry& PendingRequests;

// Hands one reply to every matching request under the registry's lock (see
// RequestRegistry). source is null on the CAN paths, where Accept is not
// consulted.
void DispatchReply(int slot, const Datagram& d, Port* source);

// The same, with a first step under that lock: prepare(int* slot, Datagram*)
// reads what only changes under it (the device table, a link's stop flag)
// and returns false to dispatch nothing. Returns what prepare returned.
template <class Prepare>
bool DispatchReplyPrepared(Port* source, Prepare&& prepare) {
  PendingRequests.Lock();
  int slot = -1;
  Datagram d;
  bool go = prepare(&slot, &d);
  if (go) DispatchReply(slot, d, source);
  PendingRequests.Unlock();
  return go;
}
