#pragma once
#include <atomic>
#include <cstdint>

#include "core/RequestHandler.h"

// Notes that the drive confirmed a program word; the host thread polls it.
class ProgramWriteConfirmator : public Requests::RequestHandler {
 public:
  void Clear() { confirmed = 0; }
  void OnData(int, int, double, const unsigned char*, int) override { confirmed = 1; }
  std::atomic<uint8_t> confirmed{0};
};
