#pragma once
#include "core/RequestHandler.h"
#include "vexo.h"

namespace Requests {
// One parameter streamed to the host: each value the drive streams is run
// through the parameter's ON_READ section (without asking the drive) and
// handed to the host's callback (may be null: then nothing).
//
// Threads: OnData runs on a link's receive thread outside the registry's
// lock. The device it looks up cannot go away meanwhile: retiring a device
// removes its subscriptions first, which waits for deliveries in flight.
// Conversions of one slot take that slot's conversion lock (they share the
// parameter's raw value and the interpreter's conversion run); different
// devices convert in parallel. The host callback runs after the lock is let
// go. The conversion never uses the run of a host thread inside a script.
class StreamSubscription : public RequestHandler {
 public:
  StreamSubscription(int slot, int address, HostCallback callback);
  void OnData(int slot, int address, double value, const unsigned char* raw, int rawLength) override;

 private:
  // The value of the parameter at address_ for the raw value, or false when
  // the slot holds no device or the device has no parameter there.
  bool Convert(int raw, double* result) const;

  int slot_;
  int address_;
  HostCallback callback_;
};
}  // namespace Requests
