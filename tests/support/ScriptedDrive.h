#pragma once
// A simulated drive whose answers the test writes: the model still takes
// every command (and keeps its history) but its own replies are dropped;
// onRead(address) runs on this helper's thread for each read command, in
// order, and sends whatever the test wants through the drive's front end.
// The misbehaviour the model had before is put back at the end.
#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>

#include "sim/DriveModel.h"

class ScriptedDrive {
 public:
  ScriptedDrive(sim::DriveModel& model, std::function<void(int)> onRead)
      : model_(model), onRead_(std::move(onRead)), previous_(model.GetMisbehaviour()) {
    sim::Misbehaviour m;
    m.dropEvery = 1;
    model_.SetMisbehaviour(m);
    model_.ClearHistory();
    seen_ = model_.CommandCount();
    try {
      thread_ = std::thread([this] { Run(); });
    } catch (...) {
      model_.SetMisbehaviour(previous_);
      throw;
    }
  }
  ~ScriptedDrive() {
    stop_ = true;
    thread_.join();
    model_.SetMisbehaviour(previous_);
  }
  ScriptedDrive(const ScriptedDrive&) = delete;
  ScriptedDrive& operator=(const ScriptedDrive&) = delete;

 private:
  void Run() {
    // The wait is bounded so that stop_ is seen soon when no command comes.
    while (!stop_) {
      for (const sim::Received& r : model_.CommandsSince(&seen_, 20))
        if (r.cmd == 5) onRead_(r.address);
    }
  }
  sim::DriveModel& model_;
  std::function<void(int)> onRead_;
  const sim::Misbehaviour previous_;
  uint64_t seen_ = 0;  // commands of the model already looked at
  std::atomic<bool> stop_{false};
  std::thread thread_;
};
