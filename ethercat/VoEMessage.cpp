/*
 * Fills the common header in place and defines the fixed report request.
 */
#include "ethercat/VoEMessage.h"

void VoEMessage::WriteHeader(uint8_t* m, uint16_t length, uint16_t address, uint8_t opcode) {
  // Bytes from 13 on are left untouched, so callers clear the buffer before filling the body.
  m[0] = uint8_t(length);
  m[1] = uint8_t(length >> 8);
  m[2] = uint8_t(address);
  m[3] = uint8_t(address >> 8);
  m[4] = 0x00;
  m[5] = 0x0F;
  m[6] = uint8_t(VendorId);
  m[7] = uint8_t(VendorId >> 8);
  m[8] = 0;
  m[9] = 0;
  m[10] = uint8_t(VendorType);
  m[11] = 0;
  m[12] = opcode;
}

// Bytes past the listed initialisers are zero.
const uint8_t VoEMessage::StreamReadRequest[VoEMessage::Size] = {
    0x16, 0x00, 0x01, 0x00, 0x00, 0x0F, 0x03, 0x07, 0x00, 0x00, 0x01, 0x00, 0x05, 0x05,
    0x04, 0x09, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x72, 0x6F, 0x6F, 0x74};
