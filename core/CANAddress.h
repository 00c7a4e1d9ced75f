#pragma once
#include <cstdint>

// The logical address of a CAN frame. The library is node 0; drives are
// nodes 1 to 127; destination 7 on a standard identifier reaches every node.
struct CANAddress {
  uint8_t source;
  uint8_t destination;
  uint16_t function;
};

// Functions in use: 13 a drive command (and a reply), 14 a reply,
// 18 trajectory control to every node.
constexpr int kCANFunctionCommand = 13;
constexpr int kCANFunctionReply = 14;
constexpr int kCANFunctionTrajectory = 18;
// Destination that every node on the bus takes.
constexpr int kCANNodeAll = 7;
