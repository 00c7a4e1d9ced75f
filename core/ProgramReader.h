#pragma once
#include <atomic>
#include <cstdint>

#include "core/RequestHandler.h"

class Device;

// Collects a program read: the header (word count, info byte), then one word
// per reply, asking for the next word from inside the dispatch.
// Threads: OnData runs on the receive thread; the host thread polls done.
class ProgramReader : public Requests::RequestHandler {
 public:
  static constexpr int Capacity = 257;
  explicit ProgramReader(Device* device);
  void Reset();
  void OnData(int slot, int address, double value, const unsigned char* raw, int rawLength) override;

  std::atomic<int> expected{255};
  std::atomic<int> count{0};
  std::atomic<int> info{0};
  std::atomic<uint8_t> done{0};
  uint16_t words[Capacity] = {};
  Device* device;
};
