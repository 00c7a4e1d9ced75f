#pragma once
#include <cstdint>

#include "core/CANPacket.h"

// A channel of the adapter library, as its CnOpen hands it out.
using CnHandle = uintptr_t;

// The fourteen entry points of the CAN adapter library, the one list from
// which the binding's function types, its members and the names it looks up
// are made (and the stand-in library's declarations). In look-up order:
// X(member, result type, parameter list); the exported name is "Cn" member.
#define CAN_ADAPTER_ENTRY_POINTS(X)                                        \
  X(Open, CnHandle, (uint8_t channel))                                     \
  X(Close, void, (CnHandle h))                                             \
  X(Init, int, (CnHandle h, void* info64, int mode))                       \
  X(SetMaskFilters, int, (CnHandle h, uint32_t code, uint32_t mask))       \
  X(SetBaudRate, int, (CnHandle h, uint8_t rateCode))                      \
  X(RecievePackets, int, (CnHandle h, CANPacket* out, int* count))         \
  X(SendPackets, int, (CnHandle h, const CANPacket* frames, int count, uint8_t* result)) \
  X(RecieveEnable, int, (CnHandle h))                                      \
  X(RecieveDisable, int, (CnHandle h))                                     \
  X(GetSerialNumber, int, (CnHandle h, char* out, int room))               \
  X(SetRegisters, int, (CnHandle h, int index, uint32_t value))            \
  X(GetRegisters, int, (CnHandle h, int index, uint32_t* value))           \
  X(SetDevParameters, int, (CnHandle h, const void* data, int len))        \
  X(GetDevParameters, int, (CnHandle h, void* data, int len))
