#include "sim/CanDrive.h"

#include <string.h>

#include <algorithm>
#include <chrono>

#include "sim/CanFrameId.h"

namespace {
constexpr int kProbeAddress = 53;
constexpr int kBitRateAddress = 0x59;
constexpr int kStreamPeriodMs = 10;
}  // namespace

CanDrive::CanDrive(int node, Values values) : node_(node), values_(std::move(values)), probeAnswer_(node) {}

CanDrive::~CanDrive() {
  {
    std::lock_guard<std::mutex> g(mutex_);
    stopThread_ = true;
    streaming_ = false;
  }
  cv_.notify_all();
  if (streamThread_.joinable()) streamThread_.join();
}

void CanDrive::Define(int address, int raw, bool is32) {
  std::lock_guard<std::mutex> g(mutex_);
  own_[address] = {raw, is32};
}

int CanDrive::Value(int address) {
  int raw = 0;
  bool is32 = false;
  ReadValue(address, &raw, &is32);
  return raw;
}

void CanDrive::SetProbeAnswer(int value) {
  std::lock_guard<std::mutex> g(mutex_);
  probeAnswer_ = value;
}

void CanDrive::SetReplyFunction(int function) {
  std::lock_guard<std::mutex> g(mutex_);
  replyFunction_ = function;
}

int CanDrive::BitRate() {
  std::lock_guard<std::mutex> g(mutex_);
  return bitRate_;
}

int CanDrive::Trajectories(int code) {
  std::lock_guard<std::mutex> g(mutex_);
  return trajectories_[code & 0xFF];
}

std::vector<std::vector<uint8_t>> CanDrive::Commands() {
  std::lock_guard<std::mutex> g(mutex_);
  return commands_;
}

bool CanDrive::ReadValue(int address, int* raw, bool* is32) {
  if (values_.read) return values_.read(address, raw, is32);
  std::lock_guard<std::mutex> g(mutex_);
  auto it = own_.find(address);
  if (it == own_.end()) return false;
  *raw = it->second.first;
  *is32 = it->second.second;
  return true;
}

void CanDrive::Reply(CanBus& bus, const uint8_t* data, int len) {
  CANPacket f;
  memset(&f, 0, sizeof f);
  int fn;
  {
    std::lock_guard<std::mutex> g(mutex_);
    fn = replyFunction_;
  }
  f.id = CanFrameId::Encode(fn, node_, 0);
  f.len = uint8_t(len);
  memcpy(f.data, data, size_t(len));
  bus.Transmit(f, this);
}

void CanDrive::OnFrame(CanBus& bus, const CANPacket& f) {
  CanFrameId a = CanFrameId::Decode(f.id);
  bool forAll = !a.extended && a.destination == 7;
  if (!forAll && a.destination != node_) return;
  if (a.source != 0) return;  // only the library commands drives
  int len = f.len > 8 ? 8 : f.len;
  if (a.function == 18) {
    if (len >= 2 && f.data[0] == 7) {
      std::lock_guard<std::mutex> g(mutex_);
      trajectories_[f.data[1]]++;
    }
    return;
  }
  if (a.function != 13 || len < 1) return;
  {
    std::lock_guard<std::mutex> g(mutex_);
    commands_.emplace_back(f.data, f.data + len);
  }
  if (silent_) return;
  int cmd = f.data[0];
  int address = len >= 3 ? (f.data[1] << 8 | f.data[2]) : -1;
  switch (cmd) {
    case 5: {  // read
      if (address < 0) return;
      int raw = 0;
      bool is32 = false;
      if (address == kProbeAddress) {
        std::lock_guard<std::mutex> g(mutex_);
        raw = probeAnswer_;
      } else if (!ReadValue(address, &raw, &is32)) {
        return;
      }
      uint8_t out[7] = {6, uint8_t(address >> 8), uint8_t(address), uint8_t(raw), uint8_t(raw >> 8),
                        uint8_t(raw >> 16), uint8_t(raw >> 24)};
      Reply(bus, out, is32 ? 7 : 5);
      if (address == kProbeAddress && duplicate_) Reply(bus, out, 5);
      return;
    }
    case 7:
    case 0x13: {  // write, saving or not
      if (address < 0 || len < 5) return;
      int raw = len >= 7 ? int(uint32_t(f.data[3]) | uint32_t(f.data[4]) << 8 | uint32_t(f.data[5]) << 16 |
                               uint32_t(f.data[6]) << 24)
                         : int16_t(uint16_t(f.data[3] | f.data[4] << 8));
      if (address == kBitRateAddress) {
        std::lock_guard<std::mutex> g(mutex_);
        bitRate_ = raw;
      }
      if (values_.write) {
        values_.write(address, raw, cmd == 7);
      } else {
        std::lock_guard<std::mutex> g(mutex_);
        auto it = own_.find(address);
        if (it != own_.end()) it->second.first = raw;
      }
      return;
    }
    case 10:
    case 11: {  // stream list
      if (address < 0) return;
      std::lock_guard<std::mutex> g(mutex_);
      streamList_.erase(std::remove(streamList_.begin(), streamList_.end(), address), streamList_.end());
      if (cmd == 10) streamList_.push_back(address);
      return;
    }
    case 2: {  // start the stream
      std::lock_guard<std::mutex> g(mutex_);
      streaming_ = true;
      if (!streamThread_.joinable()) streamThread_ = std::thread([this, &bus] { StreamLoop(&bus); });
      cv_.notify_all();
      return;
    }
    case 4: {
      std::lock_guard<std::mutex> g(mutex_);
      streaming_ = false;
      return;
    }
    case 12: {  // a program word: confirmed with a short reply
      uint8_t out[1] = {12};
      Reply(bus, out, 1);
      return;
    }
    default:
      return;
  }
}

void CanDrive::StreamLoop(CanBus* bus) {
  std::unique_lock<std::mutex> g(mutex_);
  while (!stopThread_) {
    if (!streaming_) {
      cv_.wait(g, [this] { return stopThread_ || streaming_; });
      continue;
    }
    std::vector<int> list = streamList_;
    g.unlock();
    for (int address : list) {
      int raw = 0;
      bool is32 = false;
      if (!ReadValue(address, &raw, &is32)) continue;
      uint8_t out[7] = {6, uint8_t(address >> 8), uint8_t(address), uint8_t(raw), uint8_t(raw >> 8),
                        uint8_t(raw >> 16), uint8_t(raw >> 24)};
      Reply(*bus, out, is32 ? 7 : 5);
    }
    g.lock();
    cv_.wait_for(g, std::chrono::milliseconds(kStreamPeriodMs), [this] { return stopThread_; });
  }
}
