#pragma once
#include "ethercat/RequestConsumer.h"

// FPRD of a register; value is its first two bytes (kept when a read fails).
class ParamReader : public RequestConsumer {
 public:
  ParamReader(DispatcherEtherCAT* master, uint16_t station, uint16_t ado, uint16_t len);
  void OnResponse(uint16_t adp, const uint8_t* data, uint16_t len) override;
  void OnError() override;

  uint16_t value = 0;
};
