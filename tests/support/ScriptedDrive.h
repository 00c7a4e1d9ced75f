#pragma once
// A simulated drive whose answers the test writes: the model still takes
// every command (and keeps its history) but its own replies are dropped;
// onRead(address) runs on this helper's thread for each read command, in
// order, and sends whatever the test wants through the drive's front end.
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "sim/DriveModel.h"

class ScriptedDrive {
 public:
  ScriptedDrive(sim::DriveModel& model, std::function<void(int)> onRead) : model_(model), onRead_(std::move(onRead)) {
    sim::Misbehaviour m;
    m.dropEvery = 1;
    model_.SetMisbehaviour(m);
    model_.ClearHistory();
    thread_ = std::thread([this] { Run(); });
  }
  ~ScriptedDrive() {
    stop_ = true;
    thread_.join();
    model_.SetMisbehaviour(sim::Misbehaviour());
  }

 private:
  void Run() {
    size_t seen = 0;
    while (!stop_) {
      auto h = model_.History();
      for (; seen < h.size(); seen++)
        if (h[seen].cmd == 5) onRead_(h[seen].address);
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  }
  sim::DriveModel& model_;
  std::function<void(int)> onRead_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

