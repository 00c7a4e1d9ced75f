#pragma once
#include <cstdint>

#include "ethercat/VoEHandler.h"

// One firmware data block (or the start message) written to the slave's
// mailbox, with the check of its acknowledgement: opcode 11, byte 13 = 0
// and the running checksum. A mailbox that could not be read counts as a
// wrong acknowledgement.
//
// Threads: local to one upload on the host's thread.
class FileTransferHandler : public VoEHandler {
 public:
  explicit FileTransferHandler(DispatcherEtherCAT* master) : VoEHandler(master) {}
  void Transact() override;

  uint8_t ok = 0;
  uint32_t expected = 0;
};
