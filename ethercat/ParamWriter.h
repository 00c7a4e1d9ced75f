/*
 * Declares the 16-bit register write, which is sent when Run is called.
 */
#pragma once
#include "ethercat/RequestConsumer.h"

// FPWR of one 16-bit register value.
class ParamWriter : public RequestConsumer {
 public:
  ParamWriter(DispatcherEtherCAT* master, uint16_t station, uint16_t ado, uint16_t value);
  void OnResponse(uint16_t adp, const uint8_t* data, uint16_t len) override;
  void OnError() override;

  // The value given to the constructor.
  uint16_t value;
};
