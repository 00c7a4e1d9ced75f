#pragma once
#include <cstdint>

#include "core/CANAddress.h"

// The adapter identifier word: a standard 11-bit identifier shifted left by
// 21, or an extended 29-bit identifier split around the extended flag
// (0x80000). Standard when source and destination are both at most 7.
constexpr uint32_t kCANExtendedFlag = 0x80000;

uint32_t EncodeCANId(CANAddress address);
CANAddress DecodeCANId(const uint32_t* word);
