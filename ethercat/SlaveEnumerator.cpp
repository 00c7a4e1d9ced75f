/*
 * Counts slaves with two broadcast datagrams inside a single bounded wait.
 */
#include "ethercat/SlaveEnumerator.h"

#include <cstdio>

#include "ethercat/DispatcherEtherCAT.h"

SlaveEnumerator::SlaveEnumerator(DispatcherEtherCAT* m) : RequestConsumer(m) {
  InitDatagram(datagram, 7, 0, 0x0130, 2, nullptr);
}

void SlaveEnumerator::OnResponse(uint16_t adp, const uint8_t*, uint16_t) {
  // There is no Finish here, so the sender keeps waiting; the write's answer must arrive within
  // the same CountWaitMs.
  if (count == -1) {
    InitDatagram(datagram, 8, 0, 0x0010, 2, nullptr);
    count = 0;
    master->SendDatagram(datagram);
    return;
  }
  // For example, three slaves each add 1 to ADP 0, which gives 3.
  count = adp;
  printf("%d slaves found!\n", count);
  Finish();
}

void SlaveEnumerator::OnError() {
  if (count != -1) printf("Warning: error during EtherCAT slave scan\n");
  Finish();
}

void SlaveEnumerator::Run() {
  DispatcherEtherCAT::TurnGuard turn(*master);
  SendAndWait(CountWaitMs);
}
