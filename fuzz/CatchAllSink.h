#pragma once
#include <cstdlib>

#include "core/RequestHandler.h"
#include "core/RequestRegistry.h"

// A request of any type, address and slot that counts what reaches it; a CAN
// reply never carries raw bytes, and the request's own slot is passed on.
class CatchAllSink : public Requests::RequestHandler {
 public:
  // The one sink of a fuzz target, registered on first use.
  static CatchAllSink& Registered() {
    static CatchAllSink sink;
    static Requests::Request* request = PendingRequests.Register(-1, -1, &sink, -1);
    (void)request;
    return sink;
  }
  void OnData(int slot, int, double, const unsigned char*, int rawLength) override {
    if (slot != -1 || rawLength != 0) abort();
    taken++;
  }
  int taken = 0;
};
