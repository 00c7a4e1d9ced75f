#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "sim/CanBus.h"

// A simulated drive as a node (1 to 127) of a virtual CAN bus. It answers
// drive commands carried in function-13 frames with reply frames (function
// 14 by default, 13 on request): parameter values as 16- or 32-bit values by
// the parameter's width, the probe of parameter 53 with its node number,
// program-word writes with short replies; it keeps the bit rate written to
// parameter 0x59, streams its stream list while the stream runs, and counts
// trajectory frames (function 18).
//
// The values live in a Values source: by default its own table; a drive
// model of the simulator can stand behind it instead.
//
// Threads and locks: OnFrame runs on the bus's delivery thread; the stream
// thread sends while the stream runs; test threads read and set values.
// mutex_ guards every field below it.
class CanDrive : public CanBus::Node {
 public:
  struct Values {
    // false when the drive has no parameter at address.
    std::function<bool(int address, int* raw, bool* is32)> read;
    std::function<void(int address, int raw, bool save)> write;
  };

  CanDrive(int node, Values values = Values());
  ~CanDrive() override;

  void OnFrame(CanBus& bus, const CANPacket& frame) override;

  // Own value table (used when no Values were given).
  void Define(int address, int raw, bool is32);
  int Value(int address);

  int Node() const { return node_; }
  // Answers carry this node number in the probe instead of the own one.
  void SetProbeAnswer(int value);
  void SetReplyFunction(int function);
  void SetSilent(bool silent) { silent_ = silent; }
  // Also answers every probe twice.
  void SetDuplicateAnswers(bool twice) { duplicate_ = twice; }

  int BitRate();
  int Trajectories(int code);  // frames with 07 code
  std::vector<std::vector<uint8_t>> Commands();  // data bytes received for this node

 private:
  void Reply(CanBus& bus, const uint8_t* data, int len);
  void StreamLoop(CanBus* bus);
  bool ReadValue(int address, int* raw, bool* is32);

  const int node_;
  Values values_;
  std::atomic<bool> silent_{false};
  std::atomic<bool> duplicate_{false};

  std::mutex mutex_;
  std::condition_variable cv_;
  std::map<int, std::pair<int, bool>> own_;  // address -> raw, is32
  int probeAnswer_;
  int replyFunction_ = 14;
  int bitRate_ = 0;
  int trajectories_[256] = {};
  std::vector<std::vector<uint8_t>> commands_;
  std::vector<int> streamList_;
  bool streaming_ = false;
  bool stopThread_ = false;
  std::thread streamThread_;
};
