#pragma once

// Set-up and tear-down of the library's process-wide state (InitParser,
// CloseParser). Each link that needs set-up adds its own step to Init and
// Close, in the order the steps stand there.
//
// Threads: both run on the host's thread while no other export runs; no lock.
class ParserSetup {
 public:
  // 1 when set up (or already set up).
  static int Init();
  // The result of unloading the CAN adapter library (0 when none is loaded).
  static int Close();
  static bool Initialised();
};
