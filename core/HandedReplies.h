#pragma once
#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <vector>

#include "core/RequestRegistry.h"

namespace Requests {
class Request;
}

// Replies a host thread read off its link while it waited for its own, and
// that other requests matched when they came (see DirectRead): each with its
// batch of matched requests (held by a reference, marked in flight). The
// link's receive thread delivers them, in the order they came, as soon as it
// is woken, without taking the line; the host's read goes on meanwhile.
//
// Threads and locks: the reading host thread pushes (under the registry's
// lock) and wakes after letting that lock go; the receive thread delivers,
// and ends the queue as it ends (a push after that fails: the pusher gives
// the holds back). mutex_ guards entries_, closed_ and wakeDue_; it is taken
// last, after the registry's lock, and never held while delivering. wake_
// (the receive thread's wake-up) is called with no lock of this class held.
// count_ mirrors the size for Full, which the registry asks after each push.
class HandedReplies {
 public:
  // A reading host thread gives the line back once this many wait: the
  // receive thread is behind (a slow callback) and the drive's bytes had
  // better wait in the kernel than here. One read may add its frames beyond.
  static constexpr size_t Max = 256;

  explicit HandedReplies(std::function<void()> wake) : wake_(std::move(wake)) {}
  HandedReplies(const HandedReplies&) = delete;
  HandedReplies& operator=(const HandedReplies&) = delete;

  // Reader, under the registry's lock. false when closed: m is left as it was.
  bool Push(RequestRegistry::MatchedReply&& m);
  // Reader, after the registry's lock is let go: wakes the receive thread
  // when a push found the queue empty (it takes all there is at once).
  void Wake();
  // Receive thread: delivers everything queued, in order (enter and leave
  // as for RequestRegistry::DeliverMatched).
  void Deliver(const std::function<bool()>& enter, const std::function<void()>& leave);
  // Receive thread, as it ends: later pushes fail (the pusher lets its
  // matches go itself); what is left is let go undelivered, and the thread
  // is unbound.
  void End();
  bool Full();
  bool Empty();

  // The receive thread that takes from this queue says so: a handler of its
  // that removes a request held here must not wait for itself (see
  // RequestRegistry::Remove). Unbind before the thread ends.
  void BindToThisThread();
  static void UnbindThisThread();
  static HandedReplies* OfThisThread();
  // How many holds on r wait here.
  int HeldCount(const Requests::Request* r);

 private:
  std::function<void()> wake_;
  std::mutex mutex_;
  std::vector<RequestRegistry::MatchedReply> entries_;
  bool closed_ = false;
  bool wakeDue_ = false;
  std::atomic<size_t> count_{0};  // entries_.size(), read without the mutex
};
