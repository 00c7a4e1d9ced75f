#pragma once
#include <cstdint>

// Monotonic time and sleeping.
class Clock {
 public:
  static void SleepMs(int ms);
  static int64_t NowMicros();
  static int64_t NowMs() { return NowMicros() / 1000; }
};
