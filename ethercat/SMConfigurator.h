/*
 * Declares the SyncManager write; Run comes from RequestConsumer.
 */
#pragma once
#include "ethercat/RequestConsumer.h"

// FPWR of the SyncManager block.
class SMConfigurator : public RequestConsumer {
 public:
  SMConfigurator(DispatcherEtherCAT* master, uint16_t station, uint16_t ado, const uint8_t* data, uint16_t len);
  void OnResponse(uint16_t adp, const uint8_t* data, uint16_t len) override;
  void OnError() override;
};
