#pragma once
#include <cstdint>

// The mailbox and VoE headers shared by the drive commands, the report
// request and the firmware transfer (multi-byte fields little-endian).
namespace VoEMessage {
constexpr int Size = 128;
constexpr uint32_t VendorId = 0x703;
constexpr uint16_t VendorType = 1;
enum Opcode : uint8_t {
  DriveCommand = 2,
  ReportRequest = 5,
  Report = 6,
  FirmwareBlock = 9,
  FirmwareVerify = 10,
  FirmwareAck = 11,
  FirmwareStart = 13,
};
// Bytes 0-12 of a message: length, address, channel 0, type VoE (0x0F),
// vendor id, vendor type and the opcode.
void WriteHeader(uint8_t* m, uint16_t length, uint16_t address, uint8_t opcode);
// The report request (opcode 5), all 128 bytes.
extern const uint8_t StreamReadRequest[Size];
}  // namespace VoEMessage
