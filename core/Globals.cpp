// Process-wide objects built at load, in this order; the registry is never
// destroyed (receive threads may still dispatch while the process unloads).
#include <new>

#include "core/MessageLog.h"
#include "core/RequestRegistry.h"

MessageLog DllMessages;

namespace {
alignas(RequestRegistry) unsigned char registryStorage[sizeof(RequestRegistry)];
}
RequestRegistry& PendingRequests = *new (registryStorage) RequestRegistry();
