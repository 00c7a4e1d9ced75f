#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim/DriveModel.h"
#include "sim/EtherCATSlave.h"

namespace sim {

// A segment of EtherCAT slaves on one end of a veth pair: every frame of
// EtherType 0x88A4 that arrives passes the slaves in order (broadcast and
// auto-increment datagrams advance the ADP slave by slave, working counters
// count the slaves that processed a datagram) and goes back out with the
// first source-address byte changed, as real slaves send it. Frames may be
// lost on purpose (a percentage).
//
// Threads and locks: the receive thread takes frames from a raw AF_PACKET
// socket and answers them; the stream thread moves the models' streamed
// values into the slaves' report queues; tests call Process directly on
// their own thread. Each slave has its own lock; counters are atomic.
class EtherCATSlaveSegment {
 public:
  // models: one drive per slave, in position order (not owned).
  explicit EtherCATSlaveSegment(const std::vector<DriveModel*>& models);
  ~EtherCATSlaveSegment();
  EtherCATSlaveSegment(const EtherCATSlaveSegment&) = delete;
  EtherCATSlaveSegment& operator=(const EtherCATSlaveSegment&) = delete;

  // Opens the raw socket on the interface, in the calling thread's network
  // namespace, and starts serving. false when it cannot.
  bool Start(const std::string& interfaceName);
  void Stop();
  // Starts only the stream thread (for in-process use through Process).
  void StartStreams();

  // The answer to one frame (empty: not an EtherCAT frame, or lost).
  std::vector<uint8_t> Process(const uint8_t* frame, size_t length);

  EtherCATSlave& Slave(size_t i) { return *slaves_[i]; }
  size_t Size() const { return slaves_.size(); }
  void SetLossPercent(int percent) { lossPercent_.store(percent); }
  long FramesAnswered() const { return answered_.load(); }
  long FramesLost() const { return lost_.load(); }

 private:
  void ReceiveLoop();
  void StreamLoop();
  bool Lose();

  std::vector<std::unique_ptr<EtherCATSlave>> slaves_;
  std::vector<DriveModel*> models_;
  int fd_ = -1;
  int ifindex_ = 0;
  std::thread receiveThread_;
  std::thread streamThread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> lossPercent_{0};
  std::atomic<long> answered_{0};
  std::atomic<long> lost_{0};
  std::mutex randomLock_;
  uint32_t random_ = 12345;
};

}  // namespace sim
