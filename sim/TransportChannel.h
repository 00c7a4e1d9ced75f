#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "VexoTransServer.hh"
#include "sim/CanBus.h"

// One channel of the simulated transport server: a Channel servant over a
// virtual CAN bus. Frames on the bus (standard identifiers only: a plain
// 11-bit identifier cannot carry more) wait in a queue until the next Read;
// Write puts a frame on the bus as the host's.
//
// Misbehaviour: Hang makes every call block until the server stops (it
// accepts calls and never answers); long messages announce a length of 200;
// a burst of N frames is queued at once when the host sends function 20;
// a reply delay holds every frame from the bus back from Read for that
// long after it came (the drives answer that late, each on its own).
//
// Threads and locks: Read and Write run on the ORB's threads, OnFrame on the
// bus's delivery thread; mutex_ guards the queue and the stop flag.
class TransportChannel : public POA_VexoTransServer::Channel, public CanBus::Node {
 public:
  static constexpr int BurstFunction = 20;
  // The bus must outlive the channel; the channel attaches itself.
  explicit TransportChannel(CanBus& bus);
  ~TransportChannel() override;

  VexoTransServer::CANMessageList* Read() override;
  void Write(const VexoTransServer::CANMessage& msg) override;
  void OnFrame(CanBus& bus, const CANPacket& frame) override;

  void SetHang(std::atomic<bool>* hang) { hang_ = hang; }
  void SetLongMessages(bool on) { long_ = on; }
  void SetBurst(int frames) { burst_ = frames; }
  void SetReplyDelay(int ms) { delayMs_ = ms; }
  // Ends every blocked call; no call blocks after it.
  void Stop();
  long Reads() const { return reads_.load(); }

 private:
  void BlockWhileHung();

  CanBus& bus_;
  std::atomic<bool>* hang_ = nullptr;
  // Set while the bus already delivers to the channel.
  std::atomic<bool> long_{false};
  std::atomic<int> burst_{0};
  std::atomic<int> delayMs_{0};
  std::atomic<long> reads_{0};
  std::mutex mutex_;
  std::condition_variable cv_;
  struct Queued {
    VexoTransServer::CANMessage message;
    std::chrono::steady_clock::time_point due;
  };
  std::deque<Queued> queue_;
  bool stop_ = false;
};
