#pragma once
#include <condition_variable>
#include <mutex>
#include <vector>

#include "core/Datagram.h"
#include "core/GatheredReplies.h"
#include "core/Request.h"
#include "platform/RecursiveLock.h"

class HandedReplies;
class Port;
namespace Requests {
class RequestHandler;
}

// Every pending request and subscription, in order of registration, behind
// one re-entrant lock. Requests of a device slot (0 to 15) are listed apart
// from the others (any slot, or no device), so matching a reply walks only
// its own slot's list and the shared one, merged in registration order: the
// match of a busy device does not grow with the subscriptions of the rest.
//
// Threads and locks: Register/Unregister run on host threads, scans and
// gateway set-up; dispatches run on every link's receive thread, and on a
// host thread that reads its own link while it waits for its reply
// (DirectRead). A dispatch holds the lock only to match: the matched
// requests are marked in flight (inFlight) and held by a reference, the lock
// is let go, and handlers and host callbacks run outside it, so replies for
// different devices do not serialise. Every reply is matched when it is
// decoded, against the requests registered then; one that matches nothing is
// dropped then. On a reading host thread (Route) the host's own request is
// delivered there; whatever else matched is handed, as a batch still marked
// in flight, to the link's receive thread (HandedReplies), which delivers
// it: host callbacks run on receive threads only. Remove waits until no
// delivery to the request is still pending or running, wherever its batch
// is (other than on the calling thread's own: its dispatches under way, and
// for a receive thread the batches handed to it), so once it returns no
// handler of that request runs any more and the handler's owner may go.
// Lock order: a device's lock, then this lock, then a gateway's buffer lock,
// a link's write lock or a hand-over queue's lock; drainMutex_ is taken
// last (under this lock only where a stopped link's hand-over is let go).
// No link's send path takes this lock. DeviceTable entries are changed only
// under this lock.
class RequestRegistry {
 public:
  // The requests one dispatch matched, each with a reference and marked in
  // flight; a reply matches one or two as a rule, so they stay on the stack.
  // Moves (to a receive thread, see HandedReplies) only before delivery.
  class Batch {
   public:
    Batch() = default;
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;
    Batch(Batch&& o) noexcept { *this = std::move(o); }
    Batch& operator=(Batch&& o) noexcept;
    void Add(Requests::Request* r);
    int Count() const { return n_; }
    Requests::Request* At(int i) const { return i < kOnStack ? onStack_[i] : more_[size_t(i - kOnStack)]; }

   private:
    friend class RequestRegistry;
    // How many of this batch's requests this thread still holds in flight:
    // those from the one being delivered on.
    int HeldCount(const Requests::Request* r) const;

    static constexpr int kOnStack = 8;
    Requests::Request* onStack_[kOnStack];
    std::vector<Requests::Request*> more_;
    int n_ = 0;
    int delivering_ = 0;            // entries before it are over
    const Batch* outer_ = nullptr;  // the thread's enclosing dispatch, if nested
  };

  // One reply matched on a reading host thread for others, on its way to
  // the link's receive thread.
  struct MatchedReply {
    int slot;
    Datagram d;
    Port* source;
    Batch batch;
  };

  RequestRegistry();
  Requests::Request* Register(int type, int address, Requests::RequestHandler* handler, int slot);
  // Unlinks when registered; never releases, never waits (the lock may be
  // held). Null and unknown: nothing.
  void Unregister(Requests::Request* request);
  // Unregister, then a wait for deliveries to it still running on other
  // threads, then the maker's Release (null: nothing). Must not be called
  // with this lock held: a delivery being waited for may need it.
  void Remove(Requests::Request* request);
  void Lock() { lock_.Lock(); }
  void Unlock() { lock_.Unlock(); }
  // Caller holds the lock. Matching requests in list order, each AddRef'd.
  std::vector<Requests::Request*> Match(int slot, const Datagram& d);
  // As Match, handing each request to take(r) instead of a new vector, so
  // the caller chooses where they go. take must leave the list alone.
  template <class Take>
  void ForEachMatch(int slot, const Datagram& d, Take&& take) {
    Requests::Request* own = slot >= 0 && slot < kSlotLists ? lists_[slot].head->next : nullptr;
    Requests::Request* shared = lists_[kSlotLists].head->next;
    while (own || shared) {
      Requests::Request* r;
      if (!shared || (own && own->order < shared->order)) {
        r = own;
        own = own->next;
      } else {
        r = shared;
        shared = shared->next;
      }
      if (Matches(r, slot, d)) {
        r->AddRef();
        take(r);
      }
    }
  }
  static bool Matches(const Requests::Request* r, int slot, const Datagram& d) {
    return (r->slot == slot || r->slot == -1) && (r->type == -1 || r->type == d.type) &&
           (r->address == -1 || r->address == d.address);
  }
  // Caller holds the lock: the matches of one reply into batch, marked in
  // flight for the calling thread.
  void Collect(int slot, const Datagram& d, Batch* batch);
  // Caller holds the lock: where one reply goes. On a thread that reads its
  // link (DirectRead) its own request goes into batch and every other match
  // to the link's receive thread (*wake is then the queue to wake once the
  // lock is let go); elsewhere every match goes into batch. true when batch
  // is this thread's to Deliver.
  bool Route(int slot, const Datagram& d, Port* source, Batch* batch, HandedReplies** wake);
  // Without the lock: hands the reply to each request of the batch that is
  // still registered, then gives the batch's holds back.
  void Deliver(Batch& batch, const Datagram& d, Port* source);
  // Several replies of one thread (see GatheredReplies): all matched under
  // one taking of the lock, then delivered in order outside it, each as
  // DispatchReply would; once go() (when given) answers false, the rest are
  // let go undelivered.
  void DispatchGathered(const std::vector<GatheredReplies::Entry>& replies, const std::function<bool()>& go);
  // On the receive thread: delivers batches handed over by a reading host
  // thread, in order. Before each, enter() (when given) says whether it may
  // go (false: it and the rest are let go undelivered); after each that
  // went, leave() (when given).
  void DeliverMatched(std::vector<MatchedReply>& list, const std::function<bool()>& enter,
                      const std::function<void()>& leave);
  int Count();

 private:
  // Deliver's loop; hand false: the holds are given back, nothing handed.
  void DeliverEach(Batch& batch, const Datagram& d, Port* source, bool hand);
  // A delivery to r is over: wakes a Remove that waits for it.
  void Finished(Requests::Request* r);
  void WaitDelivered(Requests::Request* r);

  // One list per device slot, then the shared list (index kSlotLists).
  static constexpr int kSlotLists = 16;
  struct List {
    Requests::Request* head;  // sentinel, never matched or removed
    Requests::Request* tail;
  };
  static int ListOf(int slot) { return slot >= 0 && slot < kSlotLists ? slot : kSlotLists; }

  RecursiveLock lock_;
  List lists_[kSlotLists + 1];
  unsigned long long nextOrder_ = 1;
  std::mutex drainMutex_;
  std::condition_variable drained_;
};

// The one registry; built at load, never destroyed.
extern RequestRegistry& PendingRequests;

// Hands one reply to every matching request: matched under the registry's
// lock, delivered outside it (see RequestRegistry). source is null on the CAN
// paths, where Accept is not consulted.
void DispatchReply(int slot, const Datagram& d, Port* source);

// Wakes the receive thread a hand-over is queued for (no lock held).
void WakeReceiver(HandedReplies* queue);

// The same, with a first step under that lock: prepare(int* slot, Datagram*)
// reads what only changes under it (the device table, a link's stop flag)
// and returns false to dispatch nothing. Returns what prepare returned. The
// deliveries run after the lock is let go.
template <class Prepare>
bool DispatchReplyPrepared(Port* source, Prepare&& prepare) {
  RequestRegistry::Batch batch;
  HandedReplies* wake = nullptr;
  int slot = -1;
  Datagram d;
  PendingRequests.Lock();
  bool go = prepare(&slot, &d);
  bool deliver = go && PendingRequests.Route(slot, d, source, &batch, &wake);
  PendingRequests.Unlock();
  if (wake) WakeReceiver(wake);
  if (deliver) PendingRequests.Deliver(batch, d, source);
  return go;
}
