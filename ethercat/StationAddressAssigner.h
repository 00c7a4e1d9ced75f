#pragma once
#include "ethercat/RequestConsumer.h"

// APWR to the slave at position station - 1: its configured station address
// becomes station. A failure shows only in the AL status that follows.
class StationAddressAssigner : public RequestConsumer {
 public:
  StationAddressAssigner(DispatcherEtherCAT* master, uint16_t station);
  void OnResponse(uint16_t adp, const uint8_t* data, uint16_t len) override;
  void OnError() override;
};
