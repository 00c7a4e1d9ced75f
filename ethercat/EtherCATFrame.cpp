/*
 * Builds the broadcast frame of one datagram, and holds the shared index counter and the master's
 * source address.
 */
#include "ethercat/EtherCATFrame.h"

#include <cstring>

std::atomic<uint8_t> DatagramIndex{0};

const uint8_t EtherCATFrame::SourceAddress[6] = {0xFC, 0x75, 0x16, 0x56, 0xDA, 0x97};

int EtherCATFrame::BuildFrame(uint8_t* out, const EtherCATDatagram& d, uint8_t index) {
  int n = d.length < EtherCATDatagram::MaxPayload ? d.length : EtherCATDatagram::MaxPayload;
  memset(out, 0xFF, 6);
  memcpy(out + 6, SourceAddress, 6);
  out[12] = 0x88;
  out[13] = 0xA4;
  // Frame length n + 12 (datagram header plus working counter) with type 1 in bits 12-15; n = 10
  // gives 0x1016.
  uint16_t header = uint16_t((n + 12) | 0x1000);
  out[14] = uint8_t(header);
  out[15] = uint8_t(header >> 8);
  out[16] = d.command;
  out[17] = index;
  out[18] = uint8_t(d.adp);
  out[19] = uint8_t(d.adp >> 8);
  out[20] = uint8_t(d.ado);
  out[21] = uint8_t(d.ado >> 8);
  uint16_t len = uint16_t(n & 0x1FF);
  out[22] = uint8_t(len);
  out[23] = uint8_t(len >> 8);
  out[24] = 0;
  out[25] = 0;
  memcpy(out + 26, d.payload, size_t(n));
  // Working counter zero, then zero padding up to MinLength.
  out[26 + n] = 0;
  out[27 + n] = 0;
  int total = 28 + n;
  if (total < MinLength) {
    memset(out + total, 0, size_t(MinLength - total));
    total = MinLength;
  }
  return total;
}
