/*
 * Writes one 16-bit value to a station register, low byte first.
 */
#include "ethercat/ParamWriter.h"

#include <cstdio>

ParamWriter::ParamWriter(DispatcherEtherCAT* m, uint16_t station, uint16_t ado, uint16_t v)
    : RequestConsumer(m), value(v) {
  // For example, 0x0102 goes out as 0x02, 0x01.
  const uint8_t data[2] = {uint8_t(v), uint8_t(v >> 8)};
  InitDatagram(datagram, 5, station, ado, 2, data);
}

void ParamWriter::OnResponse(uint16_t, const uint8_t*, uint16_t) { Finish(); }

void ParamWriter::OnError() {
  printf("Warning: error during EtherCAT index write\n");
  error = 1;
  Finish();
}
