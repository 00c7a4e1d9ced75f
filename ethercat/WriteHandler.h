#pragma once
#include "ethercat/VoEHandler.h"

// The mailbox thread's sender of queued drive commands; what the slave
// answers in SM1 is not examined.
class WriteHandler : public VoEHandler {
 public:
  explicit WriteHandler(DispatcherEtherCAT* master) : VoEHandler(master) {}
  void Transact() override;
};
