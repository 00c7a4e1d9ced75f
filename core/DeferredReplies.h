#pragma once
#include <mutex>
#include <vector>

#include "core/Datagram.h"

class Port;

// Replies a host thread read off its link while it waited for its own, and
// that belong to someone else: the link's receive thread dispatches them
// once it reads again, in the order they came.
//
// Threads: the reading host thread adds (under the registry's lock); the
// receive thread takes. mutex_ guards entries_ and is taken last.
class DeferredReplies {
 public:
  struct Entry {
    int slot;
    Datagram d;
    Port* source;
  };
  void Add(int slot, const Datagram& d, Port* source);
  // Empties the list into out (in order); false when there was nothing.
  bool Take(std::vector<Entry>* out);
  bool Empty();

 private:
  std::mutex mutex_;
  std::vector<Entry> entries_;
};
