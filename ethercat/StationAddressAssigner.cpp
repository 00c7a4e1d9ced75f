/*
 * Sets one slave's configured station address by its position on the ring.
 */
#include "ethercat/StationAddressAssigner.h"

#include <cstdio>

StationAddressAssigner::StationAddressAssigner(DispatcherEtherCAT* m, uint16_t station) : RequestConsumer(m) {
  const uint8_t data[2] = {uint8_t(station), uint8_t(station >> 8)};
  // For example, station 3 gives ADP 0xFFFE; each slave adds 1, so the third slave sees 0 and
  // executes the write.
  InitDatagram(datagram, 2, uint16_t(1 - station), 0x0010, 2, data);
}

void StationAddressAssigner::OnResponse(uint16_t, const uint8_t*, uint16_t) { Finish(); }

void StationAddressAssigner::OnError() {
  printf("Warning: error during EtherCAT station nubmber assignment\n");
  Finish();
}
