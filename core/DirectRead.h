#pragma once
#include <cstdint>

#include "core/Request.h"
#include "platform/Clock.h"

class HandedReplies;

// Marks the calling host thread as the reader of its link while it waits
// for the reply to `mine`: the reply then reaches it without a hand-over from
// the receive thread (one wake-up less, the cost that dominated a read).
// The registry matches every reply the thread decodes when it comes (see
// RequestRegistry::Route): a reply that matches nothing is dropped then; the
// thread delivers `mine` itself; whatever else matched goes at once to the
// link's receive thread (HandedReplies), so host callbacks and other
// requests' handlers run there, promptly, never inside a host's read.
//
// Threads: one scope per thread at a time, on the stack of the reader; only
// that thread reads its fields.
class DirectRead {
 public:
  DirectRead(Requests::Request* mine, HandedReplies* handOver);
  ~DirectRead();
  DirectRead(const DirectRead&) = delete;
  DirectRead& operator=(const DirectRead&) = delete;

  // The calling thread's scope, or null when it reads no link.
  static DirectRead* Current();
  Requests::Request* Mine() const { return mine_; }
  HandedReplies* HandOver() const { return handOver_; }
  // Under the registry's lock, by its matching: the hand-over queue is full.
  void MarkBehind() { behind_ = true; }

  // The loop of a host thread that has taken its link's reading over (the
  // caller hands the line back afterwards). readOnce(leftMs) waits at most
  // leftMs for input and decodes what came; it returns false when the line
  // is the receive thread's to handle (a close, a broken line, the peer's
  // end). Returns true once the reply to r came; false when the time is up
  // or the line must go back: HandedReplies::Max replies wait for the
  // receive thread, which is behind.
  template <class ReadOnce>
  static bool ReadUntilReply(Requests::Request* r, HandedReplies* handOver, int64_t deadlineMs, ReadOnce&& readOnce) {
    DirectRead scope(r, handOver);
    for (;;) {
      if (r->event.Wait(0)) return true;
      int64_t left = deadlineMs - Clock::NowMs();
      if (left <= 0 || !readOnce(int(left)) || scope.behind_) return false;
    }
  }
  // After the line went back: the rest of the wait, on r's event.
  static bool WaitRest(Requests::Request* r, int64_t deadlineMs);

 private:
  Requests::Request* mine_;
  HandedReplies* handOver_;
  DirectRead* outer_;
  bool behind_ = false;
};
