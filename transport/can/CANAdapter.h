#pragma once
#include <cstdint>

#include "transport/can/CANAdapterEntryPoints.h"

// The binding of the CAN adapter library ("slmcp.dll"; here libslmcp.so on
// the library search path, or the file named by the environment variable
// VEXO_SLMCP_LIBRARY). All fourteen entry points are bound or none is.
//
// Threads: the binding changes only in InitParser and CloseParser, while no
// channel exists; channels call the bound entries from any thread.
struct CANAdapter {
#define VEXO_CAN_ENTRY(name, result, params) \
  using name##Fn = result(*) params;         \
  name##Fn name = nullptr;
  CAN_ADAPTER_ENTRY_POINTS(VEXO_CAN_ENTRY)
#undef VEXO_CAN_ENTRY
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
