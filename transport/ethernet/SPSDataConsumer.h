#pragma once

// Receiver of the messages that an SPSSocket's receive thread decodes.
// OnData runs on that thread; msg is valid only during the call.
class SPSDataConsumer {
 public:
  virtual void OnData(int index, const char* msg, int len) = 0;
  // Nothing calls it.
  virtual void OnStateChange(int index, int state) = 0;

 protected:
  ~SPSDataConsumer() = default;
};
