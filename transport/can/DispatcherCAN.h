#pragma once
#include <atomic>
#include <memory>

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
// of the reply dispatch), never lock_. The destructor stops the dispatches
// first (the stop flag is set under the registry's lock, where the match
// step reads it: no later match uses the channel, and deliveries never do),
// disables reception (which makes the pending receive call fail), and joins
// the thread with no lock held, for at most StopLimitMs; only then does it
// close the adapter handle. A thread that does not end in time (an adapter
// whose pending receive never returns, or a host callback longer than the
// bound) is left running: it holds what it uses (Shared) and never touches
// the channel again, the handle is not closed under it, and the adapter
// library and this library stay loaded (LeftRunning).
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
  bool Receiving() const { return rx_->receiving.load(); }

  // Rate code handed to the adapter for a bit rate in kbit/s.
  static uint8_t RateCode(int kbit) { return kbit == 1000 ? 0 : 2; }

  // How long the destructor waits for the receive thread.
  static constexpr int StopLimitMs = 2000;
  // true once a channel's receive thread had to be left running.
  static bool LeftRunning();

 private:
  // What the receive thread uses; shared with it.
  struct Shared {
    CnHandle handle = 0;
    std::atomic<bool> open{false};
    std::atomic<bool> receiving{false};
    std::atomic<bool> stopping{false};
    std::atomic<int> rateChanges{0};     // bit-rate changes in progress
    std::atomic<unsigned> rateEpoch{0};  // counted at the start and the end of each change
  };
  static int ReadFrom(Shared& rx, CANPacket* out, int* count);
  // channel: identity only (the slot look-up), never used once stopping.
  static void ReadThread(std::shared_ptr<Shared> rx, VDispatcherCAN* channel);

  Thread thread_;
  int channel_;
  RecursiveLock lock_;
  std::shared_ptr<Shared> rx_ = std::make_shared<Shared>();

 public:
  uint8_t open = 0;
};
