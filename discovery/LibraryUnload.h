#pragma once

// The library's own clean-up when it is unloaded (dlclose) or the process
// ends: whatever the host left open, every device, gateway, gateway carrier,
// discovery socket, CAN channel and EtherCAT master is retired, and every
// thread the library started is joined, orphans included, before its code
// goes. CloseParser keeps its own, smaller meaning.
//
// Arm registers the clean-up once, on the first set-up or scan: registered
// after every object the library builds at load, it runs before any of them
// is destroyed (exit handlers run in reverse order).
//
// Threads: Arm runs on the host's set-up or scan thread; the clean-up on the
// thread that unloads the library or ends the process, while no export runs.
class LibraryUnload {
 public:
  static void Arm();
  // The clean-up itself (also what the unload runs).
  static void RetireEverything();
};
