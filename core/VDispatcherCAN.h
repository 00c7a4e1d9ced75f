#pragma once
#include <cstdint>

#include "core/CANPacket.h"

// One CAN channel: the local adapter channel, the gateway tunnel or the
// remote channel. No virtual destructor on purpose: owners delete channels
// through their concrete type, and a PortCAN never deletes its channel.
class VDispatcherCAN {
 public:
  // One frame, function 13, from node 0 to node. 0 or a negative code.
  virtual int Send(int node, const uint8_t* data, int len) = 0;
  // count: in, the room in out; out, frames stored. Non-zero when the
  // channel cannot deliver any more (ends its receive thread).
  virtual int Read(CANPacket* out, int* count) = 0;
  virtual int SendRaw(int function, int node, const uint8_t* data, int len) = 0;
  virtual void SetBitRate(int kbit) = 0;
  // out holds at least 32 bytes.
  virtual void GetName(char* out) = 0;
  virtual void Open() = 0;
  virtual void Close() = 0;
  virtual void ModifyPriority() = 0;
  virtual void Reserved() = 0;
  // At most 31 characters and a NUL.
  virtual void GetDescription(char* out) = 0;

 protected:
  ~VDispatcherCAN() = default;
};
