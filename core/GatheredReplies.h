#pragma once
#include <atomic>
#include <functional>
#include <vector>

#include "core/Datagram.h"

class Port;

// While one lives on a receive thread's stack, the replies that thread
// hands to DispatchReply are gathered instead of dispatched one by one;
// Dispatch then matches them all under one taking of the registry's lock
// and delivers them in order after it is let go. A link that decodes many
// replies from one read (a stream's burst) so takes the registry's lock
// once per read, not once per value: the lock the receive threads of
// different links share.
//
// Threads: one scope per thread at a time (nested scopes gather into the
// innermost), on the stack of the thread that dispatches.
class GatheredReplies {
 public:
  struct Entry {
    int slot;
    Datagram d;
    Port* source;
  };
  GatheredReplies();
  // Dispatches what is still gathered, with no condition.
  ~GatheredReplies();
  GatheredReplies(const GatheredReplies&) = delete;
  GatheredReplies& operator=(const GatheredReplies&) = delete;

  // true when the calling thread gathers: the reply is kept for Dispatch.
  static bool Gather(int slot, const Datagram& d, Port* source);
  // Matches and delivers what was gathered, in order; before each delivery
  // go() is asked (a handler may have closed the link: the rest is then
  // matched but never delivered). Empties the list.
  void Dispatch(const std::function<bool()>& go = nullptr);

 private:
  std::vector<Entry> entries_;
  GatheredReplies* outer_;
};
