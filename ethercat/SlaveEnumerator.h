#pragma once
#include "ethercat/RequestConsumer.h"

// Counts the slaves of a segment: a broadcast read of the AL status, then
// (sent from the receive thread on its answer) a broadcast write of 0 to
// every station address; every slave advances the ADP, so the ADP of the
// write's answer is the count. Run once, on a fresh object; waits at most
// 1000 ms. count: -1 no answer to the read, 0 the write failed, else slaves.
class SlaveEnumerator : public RequestConsumer {
 public:
  static constexpr int CountWaitMs = 1000;
  explicit SlaveEnumerator(DispatcherEtherCAT* master);
  void OnResponse(uint16_t adp, const uint8_t* data, uint16_t len) override;
  void OnError() override;
  void Run() override;

  int count = -1;
};
