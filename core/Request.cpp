/*
 * A request is destroyed when its last reference is released, and a handler it owns is destroyed
 * with it.
 */
#include "core/Request.h"

#include "core/RequestHandler.h"

namespace Requests {

Request::Request(int type_, int address_, RequestHandler* handler_, int slot_)
    : type(type_), address(address_), handler(handler_), slot(slot_) {}

Request::~Request() {
  if (ownsHandler) delete handler;
}

void Request::Release() {
  // The destructor is private, so Release is the only way to destroy a request.
  if (--refCount == 0) delete this;
}

}  // namespace Requests
