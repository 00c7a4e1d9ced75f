#pragma once
#include <cstddef>
#include <cstdint>

// One CAN frame as exchanged with the adapter library and across every CAN
// channel. The layout is binding (arrays of it cross the adapter library):
//   0  identifier word, little-endian (adapter identifier word)
//   4  length, 0 to 8
//   5  eight data bytes
//  13  two reserved bytes
//  15  flags (bit 1: damaged frame)
struct CANPacket {
    uint32_t id;
    uint8_t len;
    uint8_t data[8];
    uint8_t reserved[2];
    uint8_t flags;
};

static_assert(sizeof(CANPacket) == 16, "CANPacket must be 16 bytes");
static_assert(offsetof(CANPacket, id) == 0, "CANPacket id at 0");
static_assert(offsetof(CANPacket, len) == 4, "CANPacket length at 4");
static_assert(offsetof(CANPacket, data) == 5, "CANPacket data at 5");
static_assert(offsetof(CANPacket, reserved) == 13, "CANPacket reserved at 13");
static_assert(offsetof(CANPacket, flags) == 15, "CANPacket flags at 15");

// Flag bit of a received frame that marks it as damaged.
constexpr uint8_t kCANPacketDamaged = 0x02;
