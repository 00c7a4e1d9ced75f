#pragma once
#include <atomic>

#include "platform/RecursiveLock.h"
#include "platform/Thread.h"
#include "transport/can/CANAdapter.h"
#include "core/VDispatcherCAN.h"

// One channel (1 or 2) of the local CAN adapter.
//
// Threads and locks: Send/SendRaw run on host threads and the scan's thread
// and hold lock_ around each adapter send; Read runs only on the channel's
// receive thread and takes no lock; SetBitRate takes no lock either. The
// receive thread takes only the request registry's lock (for the match step
// of the reply dispatch), never lock_. The destructor disables reception (which makes
// the pending receive call fail), joins the thread with no lock held, and
// only then closes the adapter handle.
//
// A bit-rate change disables and re-enables reception; a receive call that
// fails meanwhile is retried instead of ending the receive thread.
class DispatcherCAN final : public VDispatcherCAN {
 public:
  explicit DispatcherCAN(int channel);
  ~DispatcherCAN();
  DispatcherCAN(const DispatcherCAN&) = delete;
  DispatcherCAN& operator=(const DispatcherCAN&) = delete;

  int Send(int node, const uint8_t* data, int len) override;
  int Read(CANPacket* out, int* count) override;
  int SendRaw(int function, int node, const uint8_t* data, int len) override;
  void SetBitRate(int kbit) override;
  void GetName(char* out) override;
  void Open() override {}
  void Close() override {}
  void ModifyPriority() override {}
  void Reserved() override {}
  void GetDescription(char* out) override;

  bool IsOpen() const { return open != 0; }
  bool Receiving() const { return receiving_.load(); }

  // Rate code handed to the adapter for a bit rate in kbit/s.
  static uint8_t RateCode(int kbit) { return kbit == 1000 ? 0 : 2; }

 private:
  void ReadThread();

  Thread thread_;
  CnHandle handle_ = 0;
  int channel_;
  RecursiveLock lock_;

 public:
  uint8_t open = 0;

 private:
  std::atomic<bool> receiving_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<int> rateChanges_{0};     // bit-rate changes in progress
  std::atomic<unsigned> rateEpoch_{0};  // counted at the start and the end of each change
};
