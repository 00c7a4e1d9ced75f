#pragma once
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ethercat/DispatcherEtherCAT.h"
#include "sim/DriveModel.h"
#include "sim/EtherCATSlaveSegment.h"

// A master without an adapter whose frames go to an answering function on
// the sending thread; every frame sent is recorded.
//
// Threads: frames are answered on whichever thread sends them (the test's or
// the master's mailbox thread); the record is guarded by a mutex.
class FrameLoop {
 public:
  // answer: the returned frame for a sent one (empty: lost).
  using Answer = std::function<std::vector<uint8_t>(const std::vector<uint8_t>&)>;
  explicit FrameLoop(Answer answer);
  ~FrameLoop();
  DispatcherEtherCAT master{""};
  std::vector<std::vector<uint8_t>> Sent();
  void ClearSent();

 private:
  Answer answer_;
  std::mutex mutex_;
  std::vector<std::vector<uint8_t>> sent_;
};

// FrameLoop in front of the simulator's slave segment of n slaves with the
// given description file.
struct SimSegmentLoop {
  SimSegmentLoop(int slaves, const std::string& description);
  ~SimSegmentLoop();
  std::vector<std::unique_ptr<sim::DriveModel>> models;
  std::unique_ptr<sim::EtherCATSlaveSegment> segment;
  std::unique_ptr<FrameLoop> loop;
};

// Mailbox messages written to 0x1000 among frames, in order.
std::vector<std::vector<uint8_t>> MailboxWrites(const std::vector<std::vector<uint8_t>>& frames);

// A returned frame for a sent one: the payload replaced (when given), the
// working counter set, the first source byte changed.
std::vector<uint8_t> Returned(const std::vector<uint8_t>& sent, uint16_t wkc, const std::vector<uint8_t>& payload = {},
                              int adp = -1);

std::string FixtureDescription();

// A new empty file of its own under the test's temporary folder: processes
// of parallel runs share PIDs (each runs in a PID namespace), so names made
// from the PID would collide.
std::string NewTempFile(const char* stem);
