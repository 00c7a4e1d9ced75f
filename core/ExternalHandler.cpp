/*
 * Hands each delivered reply, unchanged, to the host's callback, and does nothing when no callback
 * was given.
 */
#include "core/ExternalHandler.h"

namespace Requests {
void ExternalHandler::OnData(int slot, int address, double value, const unsigned char* raw, int rawLength) {
  if (callback_) callback_(slot, address, value, raw, rawLength);
}
}  // namespace Requests
