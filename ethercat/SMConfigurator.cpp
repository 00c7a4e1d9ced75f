/*
 * Writes len bytes of SyncManager settings to a station with command 5 (FPWR).
 */
#include "ethercat/SMConfigurator.h"

#include <cstdio>

SMConfigurator::SMConfigurator(DispatcherEtherCAT* m, uint16_t station, uint16_t ado, const uint8_t* data,
                               uint16_t len)
    : RequestConsumer(m) {
  InitDatagram(datagram, 5, station, ado, len, data);
}

void SMConfigurator::OnResponse(uint16_t, const uint8_t*, uint16_t) { Finish(); }

void SMConfigurator::OnError() {
  // The error flag is how the caller sees the failure.
  error = 1;
  printf("Warning: error during EtherCAT SM configuration\n");
  Finish();
}
