#include "platform/Clock.h"

#include <time.h>

#include <cerrno>

void Clock::SleepMs(int ms) {
  if (ms <= 0) return;
  timespec ts{ms / 1000, (ms % 1000) * 1000000L};
  // Only a signal cuts the sleep short; the rest of it is slept then.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

int64_t Clock::NowMicros() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}
