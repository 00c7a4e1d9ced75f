#pragma once
#include <cstddef>
#include <cstdint>

// One EtherCAT datagram as the master sends it: every transaction embeds one
// and the frame builder reads it. Plain data; not shared between threads.
struct EtherCATDatagram {
  static constexpr int MaxPayload = 128;
  uint8_t command = 0;
  uint8_t index = 0;
  uint16_t adp = 0;
  uint16_t ado = 0;
  uint16_t length = 0;  // payload bytes, masked to 11 bits
  uint16_t irq = 0;
  uint8_t payload[MaxPayload] = {};
};

// Fills command, ADP, ADO, length (& 0x7FF), IRQ 0 and copies the payload
// (at most MaxPayload bytes; data may be null for zeros). Leaves the index.
void InitDatagram(EtherCATDatagram& d, uint8_t command, uint16_t adp, uint16_t ado, uint16_t length,
                  const uint8_t* data);
