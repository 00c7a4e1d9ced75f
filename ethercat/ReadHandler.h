#pragma once
#include "ethercat/VoEHandler.h"

// The mailbox thread's report poll: sends the report request, reads the
// report (the reader's copy when ReadMailbox()).
class ReadHandler : public VoEHandler {
 public:
  explicit ReadHandler(DispatcherEtherCAT* master) : VoEHandler(master) {}
  void Transact() override;
};
