#pragma once
#include "ethercat/RequestConsumer.h"

// FPWR of a payload at ado of a station.
class GenericWriter : public RequestConsumer {
 public:
  GenericWriter(DispatcherEtherCAT* master, uint16_t station, uint16_t ado, const uint8_t* data, uint16_t len);
  // Replaces the payload (at most 128 bytes are kept).
  void SetData(const uint8_t* data, uint16_t len);
  void OnResponse(uint16_t adp, const uint8_t* data, uint16_t len) override;
  void OnError() override;
};
