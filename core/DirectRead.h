#pragma once

#include "core/Datagram.h"

class DeferredReplies;
class Port;
namespace Requests {
class Request;
}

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
  // true once a deferred reply matched the reader's own request too (a
  // stream of the same parameter): it then reaches the request from the
  // receive thread, and the reader must hand the line back and wait.
  bool MineDeferred() const { return mineDeferred_; }

 private:
  Requests::Request* mine_;
  DeferredReplies* later_;
  DirectRead* outer_;
  bool mineDeferred_ = false;
};
