#pragma once
#include <cstdint>

#include "core/Datagram.h"
#include "core/Request.h"
#include "platform/Clock.h"

class DeferredReplies;
class Port;

// Marks the calling host thread as the reader of its link while it waits
// for the reply to `mine`: the reply then reaches it without a hand-over from
// the receive thread (one wake-up less, the cost that dominated a read).
// Every other reply it decodes meanwhile is deferred to the link's receive
// thread, so host callbacks and other devices' handlers keep running there
// and never inside a host's read.
//
// Threads: one scope per thread at a time, on the stack of the reader.
class DirectRead {
 public:
  DirectRead(Requests::Request* mine, DeferredReplies* later);
  ~DirectRead();
  DirectRead(const DirectRead&) = delete;
  DirectRead& operator=(const DirectRead&) = delete;

  // Caller holds the registry's lock. true when the calling thread reads
  // directly and the reply matches anything but its own request alone: the
  // reply is then deferred and must not be delivered here.
  static bool DeferIfNotOwn(int slot, const Datagram& d, Port* source);
  // The loop of a host thread that has taken its link's reading over (the
  // caller hands the line back afterwards). readOnce(leftMs) waits at most
  // leftMs for input and decodes what came; it returns false when the line
  // is the receive thread's to handle (a close, a broken line, the peer's
  // end). Returns true once the reply to r came; false when the time is up
  // or the line must go back: a reply for r went to the receive thread (a
  // stream of the same parameter), or MaxDeferred replies for others wait
  // there, which would lag their streams behind a read that goes unanswered.
  template <class ReadOnce>
  static bool ReadUntilReply(Requests::Request* r, DeferredReplies* later, int64_t deadlineMs, ReadOnce&& readOnce) {
    DirectRead scope(r, later);
    for (;;) {
      if (r->event.Wait(0)) return true;
      int64_t left = deadlineMs - Clock::NowMs();
      if (left <= 0 || !readOnce(int(left)) || scope.mineDeferred_ || scope.deferred_ >= MaxDeferred) return false;
    }
  }
  // After the line went back: the rest of the wait, on r's event.
  static bool WaitRest(Requests::Request* r, int64_t deadlineMs);

  static constexpr int MaxDeferred = 64;

 private:
  Requests::Request* mine_;
  DeferredReplies* later_;
  DirectRead* outer_;
  bool mineDeferred_ = false;
  int deferred_ = 0;
};
