#pragma once
#include <atomic>

#include "platform/Event.h"

namespace Requests {
class RequestHandler;

// One registered request or subscription. Made with one reference (its
// maker's); each dispatch that matches it holds another for its duration.
// Keys of -1 match anything.
class Request {
 public:
  Request(int type, int address, RequestHandler* handler, int slot);
  void AddRef() { refCount++; }
  // At zero the request is destroyed, and with it a handler it owns.
  void Release();

  std::atomic<int> refCount{1};
  // Dispatches that matched this request and have not finished with it.
  std::atomic<int> inFlight{0};
  // In the registry's list; cleared by Unregister, after which no dispatch
  // starts a delivery to it.
  std::atomic<bool> linked{false};
  int type;
  int address;
  RequestHandler* handler;
  Event event{false, false};
  Request* next = nullptr;
  unsigned long long order = 0;  // registration order, set by the registry
  int slot;
  bool ownsHandler = false;  // set for the host's subscriptions

 private:
  ~Request();
};
}  // namespace Requests
