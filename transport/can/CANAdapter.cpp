/*
 * Loads the CAN adapter library and binds its entry points into a local CANAdapter, publishing it
 * to CANAdapterEntries only when every lookup succeeded. The lookup table comes from the same
 * entry-point list as the struct's members, so names and slots stay paired.
 */
#include "transport/can/CANAdapter.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/SharedLibrary.h"
#include "transport/can/DispatcherCAN.h"

CANAdapter CANAdapterEntries;

namespace {
void* adapterModule = nullptr;

// The one table of entry points, in look-up order.
struct Entry {
  const char* name;
  void* slot;  // where the bound address goes
};

template <typename F>
void* SlotOf(F& f) {
  // The bound address is copied in as raw pointer bytes, which only fits when a function pointer
  // is pointer-sized.
  static_assert(sizeof(F) == sizeof(void*), "entry points are plain function pointers");
  return &f;
}

bool BindAll(void* module, CANAdapter* a) {
  const Entry entries[] = {
#define VEXO_CAN_ENTRY(name, result, params) {"Cn" #name, SlotOf(a->name)},
      CAN_ADAPTER_ENTRY_POINTS(VEXO_CAN_ENTRY)
#undef VEXO_CAN_ENTRY
  };
  static_assert(sizeof entries / sizeof entries[0] == 14, "fourteen entry points");
  for (const Entry& e : entries) {
    void* f = SharedLibrary::Symbol(module, e.name);
    if (!f) {
      // All or nothing: the host learns which entry point the library lacks.
      printf("CAN adapter library: entry point %s is missing\n", e.name);
      fflush(stdout);
      return false;
    }
    // memcpy stores the object pointer's bytes into a function-pointer member without a direct
    // cast between the two kinds.
    memcpy(e.slot, &f, sizeof f);
  }
  return true;
}
}  // namespace

bool LoadCANAdapter() {
  // Later calls keep the first binding.
  if (adapterModule) return true;
  const char* name = getenv(kCANAdapterLibraryEnv);
  // An empty variable counts as unset.
  if (!name || !*name) name = kCANAdapterLibrary;
  void* module = SharedLibrary::Open(name);
  if (!module) {
    printf("CAN adapter library %s not found\n", name);
    fflush(stdout);
    return false;
  }
  // A failed bind leaves CANAdapterEntries as it was.
  CANAdapter bound;
  if (!BindAll(module, &bound)) {
    SharedLibrary::Close(module);
    return false;
  }
  CANAdapterEntries = bound;
  adapterModule = module;
  return true;
}

int UnloadCANAdapter() {
  // A receive thread left inside the adapter's code keeps it loaded.
  if (DispatcherCAN::LeftRunning() && CANAdapterEntries.RecievePackets)
    SharedLibrary::PinModuleOf(reinterpret_cast<const void*>(CANAdapterEntries.RecievePackets));
  void* module = adapterModule;
  adapterModule = nullptr;
  CANAdapterEntries = CANAdapter();
  return SharedLibrary::Close(module);
}

bool CANAdapterLoaded() { return adapterModule != nullptr; }
