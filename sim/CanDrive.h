#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "sim/CanBus.h"
#include "sim/DriveModel.h"
#include "sim/LateSender.h"

// A simulated drive (a DriveModel) as a node of a virtual CAN bus; its node
// number is the model's (parameter 53). Drive commands arrive in function-13
// frames (1 byte: bare command; 3: command and address; 5: with a 16-bit
// value; 7: with a 32-bit value) and the model's replies go back from the
// node to node 0 with function 14 (or 13 on request): type, address high,
// address low, the value low byte first in 2 or 4 bytes by the parameter's
// width, or the type alone for a short reply. Streams are sent every stream
// period while they run; trajectory frames (function 18) are counted.
// A reply the model marks corrupt goes out with the damaged flag. A frame
// from node 0 to this node whose length does not fit its command
// (CommandShape), a trajectory frame other than 07 code, or a frame of
// another function is rejected and logged.
//
// A late answer (and every answer after it) goes out through a LateSender,
// so the bus and the other drives on it go on meanwhile.
//
// Threads and locks: OnFrame runs on the bus's delivery thread; the stream
// thread sends stream ticks; the late sender's thread sends late answers
// and those behind them; tests read the counters. mutex_ guards the
// fields below it; the model has its own lock. No lock is held while a
// frame is put on the bus.
class CanDrive : public CanBus::Node {
 public:
  // The bus must outlive the drive; the drive attaches itself.
  CanDrive(CanBus& bus, sim::DriveModel& model);
  ~CanDrive() override;
  CanDrive(const CanDrive&) = delete;
  CanDrive& operator=(const CanDrive&) = delete;

  void OnFrame(CanBus& bus, const CANPacket& frame) override;

  int Node() const { return model_.NodeNumber(); }
  void SetReplyFunction(int function) { replyFunction_ = function; }
  // Answers every probe of parameter 53 twice.
  void SetDuplicateAnswers(bool twice) { duplicate_ = twice; }
  // n > 0: value replies go out with n data bytes whatever the width, cut
  // short (the bytes after the cut zero) or with filler bytes 0x5A after
  // the four value bytes; 0: by the width.
  void SetValueReplyLength(int n) { valueLength_ = n; }

  int BitRate();               // last value written to parameter 0x59
  int Trajectories(int code);  // frames 07 code of function 18
  long FramesRejected() const { return rejected_.load(); }
  sim::DriveModel& Model() { return model_; }

 private:
  void Send(const sim::Reply& r);
  void StreamLoop();
  void Reject(const char* what, const CANPacket& f);

  CanBus& bus_;
  sim::DriveModel& model_;
  std::atomic<int> replyFunction_{14};
  std::atomic<bool> duplicate_{false};
  std::atomic<int> valueLength_{0};
  std::atomic<long> rejected_{0};

  std::mutex mutex_;
  std::condition_variable cv_;
  int bitRate_ = 0;
  int trajectories_[256] = {};
  bool stop_ = false;
  std::thread streamThread_;
  sim::LateSender late_;
};
