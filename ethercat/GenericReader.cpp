/*
 * Keeps the answer of a register read; a failed exchange leaves the previous copy in place.
 */
#include "ethercat/GenericReader.h"

#include <cstdio>

GenericReader::GenericReader(DispatcherEtherCAT* m, uint16_t station, uint16_t ado, uint16_t len)
    : RequestConsumer(m) {
  InitDatagram(datagram, 4, station, ado, len, nullptr);
}

void GenericReader::OnResponse(uint16_t, const uint8_t* data, uint16_t len) {
  // A 0-byte answer empties the copy, so Copy() then returns nullptr.
  copy.assign(data, data + len);
  Finish();
}

void GenericReader::OnError() {
  error = 1;
  printf("Warning: error during EtherCAT generic read\n");
  Finish();
}
