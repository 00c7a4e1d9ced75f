#pragma once
#include <functional>

namespace Requests {
class Request;
}

// A CAN channel on which the host thread that sends a read can fetch the
// reply itself while the channel's receive thread is idle, instead of
// being handed it (one wake-up less per read). A PortCAN asks its channel
// for this face and otherwise waits on the request's event.
class DirectReplyChannel {
 public:
  // send() (false: not sent), then at most timeoutMs for r's reply: true
  // when it came.
  virtual bool SendAndWaitReply(Requests::Request* r, const std::function<bool()>& send, int timeoutMs) = 0;

 protected:
  ~DirectReplyChannel() = default;
};
