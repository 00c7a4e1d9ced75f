/*
 * Writes a caller's payload to a station's registers, with its length clamped to what one datagram
 * carries.
 */
#include "ethercat/GenericWriter.h"

#include <cstdio>

namespace {
// Any len above EtherCATDatagram::MaxPayload is cut to MaxPayload; smaller lengths pass unchanged.
uint16_t Fit(uint16_t len) {
  return len > EtherCATDatagram::MaxPayload ? uint16_t(EtherCATDatagram::MaxPayload) : len;
}
}  // namespace

GenericWriter::GenericWriter(DispatcherEtherCAT* m, uint16_t station, uint16_t ado, const uint8_t* data,
                             uint16_t len)
    : RequestConsumer(m) {
  InitDatagram(datagram, 5, station, ado, Fit(len), data);
}

void GenericWriter::SetData(const uint8_t* data, uint16_t len) {
  // Only the payload and its length change. The command, station and address stay, so an earlier
  // SetStation still holds.
  InitDatagram(datagram, datagram.command, datagram.adp, datagram.ado, Fit(len), data);
}

void GenericWriter::OnResponse(uint16_t, const uint8_t*, uint16_t) { Finish(); }

void GenericWriter::OnError() {
  error = 1;
  printf("Warning: error during EtherCAT generic write\n");
  Finish();
}
