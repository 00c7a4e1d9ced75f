#pragma once
#include <vector>

#include "ethercat/RequestConsumer.h"

// FPRD of len bytes at ado of a station; keeps a copy of the last answer
// (kept as it was when an exchange fails).
class GenericReader : public RequestConsumer {
 public:
  GenericReader(DispatcherEtherCAT* master, uint16_t station, uint16_t ado, uint16_t len);
  void OnResponse(uint16_t adp, const uint8_t* data, uint16_t len) override;
  void OnError() override;
  const uint8_t* Copy() const { return copy.empty() ? nullptr : copy.data(); }
  uint16_t CopyLength() const { return uint16_t(copy.size()); }

 private:
  std::vector<uint8_t> copy;
};
