#pragma once
#include <cstdint>

#include "ethercat/VoEHandler.h"

// The read-back of one firmware block: a verify request for the stored
// block, then the slave's copy compared word by word. A mailbox that could
// not be read fails the verify (never a comparison with an older answer).
//
// Threads: local to one upload on the host's thread.
class FileTransferChecker : public VoEHandler {
 public:
  static constexpr int MaxWords = 28;
  explicit FileTransferChecker(DispatcherEtherCAT* master) : VoEHandler(master) {}
  // Copies n (at most MaxWords) words and the last-block flag.
  void SetData(const uint32_t* words, int n, bool last);
  void Verify();

  uint8_t error = 0;
  uint32_t words[MaxWords] = {};
  int count = 0;
  uint8_t last = 0;
  int mismatch = 0;
};
