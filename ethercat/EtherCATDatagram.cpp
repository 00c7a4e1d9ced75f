/*
 * Fills a datagram's header and payload; the index is left for the sender.
 */
#include "ethercat/EtherCATDatagram.h"

#include <cstring>

void InitDatagram(EtherCATDatagram& d, uint8_t command, uint16_t adp, uint16_t ado, uint16_t length,
                  const uint8_t* data) {
  d.command = command;
  d.adp = adp;
  d.ado = ado;
  d.length = length & 0x7FF;
  d.irq = 0;
  // Length can reach 2047 after masking; the copy stops at MaxPayload.
  size_t n = d.length < EtherCATDatagram::MaxPayload ? d.length : EtherCATDatagram::MaxPayload;
  if (data)
    memcpy(d.payload, data, n);
  else
    memset(d.payload, 0, n);
}
