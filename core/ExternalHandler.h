#pragma once
#include "core/RequestHandler.h"
#include "vexo.h"

namespace Requests {
// Forwards replies to the host's callback (may be null: then nothing).
class ExternalHandler : public RequestHandler {
 public:
  explicit ExternalHandler(HostCallback cb) : callback_(cb) {}
  void OnData(int slot, int address, double value, const unsigned char* raw, int rawLength) override;

 private:
  HostCallback callback_;
};
}  // namespace Requests
