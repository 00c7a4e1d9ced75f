#pragma once
#include <cstdint>

#include "core/CANPacket.h"

// The binding of the CAN adapter library ("slmcp.dll"; here libslmcp.so on
// the library search path, or the file named by the environment variable
// VEXO_SLMCP_LIBRARY). All fourteen entry points are bound or none is.
//
// Threads: the binding changes only in InitParser and CloseParser, while no
// channel exists; channels call the bound entries from any thread.
using CnHandle = uintptr_t;

struct CANAdapter {
  using OpenFn = CnHandle (*)(uint8_t channel);
  using CloseFn = void (*)(CnHandle);
  using InitFn = int (*)(CnHandle, void* info64, int mode);
  using SetMaskFiltersFn = int (*)(CnHandle, uint32_t code, uint32_t mask);
  using SetBaudRateFn = int (*)(CnHandle, uint8_t rateCode);
  using RecievePacketsFn = int (*)(CnHandle, CANPacket* out, int* count);
  using SendPacketsFn = int (*)(CnHandle, const CANPacket* frames, int count, uint8_t* result);
  using RecieveEnableFn = int (*)(CnHandle);
  using RecieveDisableFn = int (*)(CnHandle);
  using GetSerialNumberFn = int (*)(CnHandle, char* out, int room);
  using SetRegistersFn = int (*)(CnHandle, int index, uint32_t value);
  using GetRegistersFn = int (*)(CnHandle, int index, uint32_t* value);
  using SetDevParametersFn = int (*)(CnHandle, const void* data, int len);
  using GetDevParametersFn = int (*)(CnHandle, void* data, int len);

  OpenFn Open = nullptr;
  CloseFn Close = nullptr;
  InitFn Init = nullptr;
  SetMaskFiltersFn SetMaskFilters = nullptr;
  SetBaudRateFn SetBaudRate = nullptr;
  RecievePacketsFn RecievePackets = nullptr;
  SendPacketsFn SendPackets = nullptr;
  RecieveEnableFn RecieveEnable = nullptr;
  RecieveDisableFn RecieveDisable = nullptr;
  GetSerialNumberFn GetSerialNumber = nullptr;
  SetRegistersFn SetRegisters = nullptr;
  GetRegistersFn GetRegisters = nullptr;
  SetDevParametersFn SetDevParameters = nullptr;
  GetDevParametersFn GetDevParameters = nullptr;
};

// The bound entries; every pointer is null unless LoadCANAdapter succeeded.
extern CANAdapter CANAdapterEntries;

// Default file name of the adapter library and the variable that overrides it.
constexpr const char* kCANAdapterLibrary = "libslmcp.so";
constexpr const char* kCANAdapterLibraryEnv = "VEXO_SLMCP_LIBRARY";

// true only when the library loaded and all fourteen entries were found.
// A missing library or entry point leaves the host without a local CAN
// channel; one line on stdout names what was missing.
bool LoadCANAdapter();
// Frees the library: non-zero when it was loaded and is now freed.
int UnloadCANAdapter();
bool CANAdapterLoaded();
