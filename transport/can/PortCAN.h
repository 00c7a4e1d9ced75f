#pragma once
#include <atomic>

#include "core/Port.h"

class VDispatcherCAN;

// The port of one drive that is a node on a CAN channel. Every command goes
// out as one function-13 frame through the channel; replies come back
// through the channel's receive thread, which finds the device by node and
// channel.
//
// Threads: operations run on host threads and the scan's thread; the port
// keeps no lock. The channel pointer is atomic because receive threads read
// it (slot look-up) while CloseParser may detach it: a port whose channel
// was deleted answers -703 to its sends and touches nothing.
class PortCAN : public Port {
 public:
  PortCAN(int node, VDispatcherCAN* channel);

  int Open() override;
  int Close() override;
  int Write(const char* data, int len) override;
  int BuildCommand(uint8_t* out, int cmd, int address, int value, bool is32) override;
  int SendCommand(int cmd) override;
  int WriteShort(int address, int value, bool noSave) override;
  int WriteLong(int address, int value, bool noSave) override;
  int SendCommandEx(int cmd, int address, int value) override;
  // On a channel that offers it, the host thread fetches its reply itself
  // (DirectReplyChannel).
  bool SendAndWaitReply(Requests::Request* r, const std::function<bool()>& send, int timeoutMs) override;
  VDispatcherCAN* GetCANDispatcher() override { return channel_.load(); }
  // "CAN.<node> on <channel description>": at most DisplayNameSize bytes.
  static constexpr int DisplayNameSize = 43;
  void GetName(char* out) override;
  void RaisePriority() override;
  void LowerPriority() override;
  // A node behind a gateway switches the dump of the gateway's carrier;
  // a node on a local channel offers none (-704).
  int StartDump(const char* path) override;
  int StopDump() override;

  // Cuts every port of the device table that uses channel loose from it,
  // before the channel is deleted. Runs while no other export runs.
  static void DetachChannel(VDispatcherCAN* channel);

 private:
  int SendBytes(const uint8_t* data, int len);
  std::atomic<VDispatcherCAN*> channel_;
};
