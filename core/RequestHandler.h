#pragma once

class Port;

namespace Requests {
// Whoever takes replies from the registry. OnData runs on a link's receive
// thread, outside the registry's lock; once the registry's Remove of the
// request returns, OnData is not running and will not run again.
class RequestHandler {
 public:
  virtual ~RequestHandler() = default;
  // Consulted only for replies of the serial, Ethernet and EtherCAT links.
  virtual bool Accept(Port* source) {
    (void)source;
    return true;
  }
  virtual void OnData(int slot, int address, double value, const unsigned char* raw, int rawLength) = 0;
};
}  // namespace Requests
