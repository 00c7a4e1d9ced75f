/*
 * Reads a register and keeps its first one or two bytes as a little-endian value.
 */
#include "ethercat/ParamReader.h"

#include <cstdio>

ParamReader::ParamReader(DispatcherEtherCAT* m, uint16_t station, uint16_t ado, uint16_t len)
    : RequestConsumer(m) {
  InitDatagram(datagram, 4, station, ado, len, nullptr);
}

void ParamReader::OnResponse(uint16_t, const uint8_t* data, uint16_t len) {
  // For example, the bytes 0x02 0x00 give 2; an empty answer leaves value as it was.
  if (len >= 2) value = uint16_t(data[0] | data[1] << 8);
  else if (len == 1) value = data[0];
  Finish();
}

void ParamReader::OnError() {
  error = 1;
  printf("Warning: error during EtherCAT index read\n");
  Finish();
}
