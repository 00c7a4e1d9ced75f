// Host threads queued on one device are served in arrival order, however
// often another thread closes and opens its port.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "tests/discovery/SerialDriveFixture.h"

namespace {

using Ms = std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;

class DeviceLockFairnessTest : public SerialDriveFixture {};

TEST_F(DeviceLockFairnessTest, ReadsOnAClosedPortFailAtOnceAndQueuedReadersAreServedInTurn) {
  sim::DriveModel& drive = AddDrive();
  drive.SetValue("pos", 2.5);
  ASSERT_EQ(EnumDevices(false), 1);

  // On a closed port nothing is sent, so nothing is waited for (the reply
  // wait is 1000 ms) while the device is held.
  ASSERT_EQ(ClosePort(1), VEXO_OK);
  auto start = SteadyClock::now();
  double v = 0;
  EXPECT_EQ(ReadVal(1, "pos", &v), VEXO_ERR_NO_REPLY);
  EXPECT_LT(std::chrono::duration_cast<Ms>(SteadyClock::now() - start).count(), 900);
  ASSERT_EQ(OpenPort(1), VEXO_OK);

  constexpr int kReaders = 8;
  std::atomic<bool> stop{false};
  std::vector<long> longestMs(kReaders, 0);
  std::vector<long> calls(kReaders, 0);
  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; i++) {
    readers.emplace_back([&, i] {
      while (!stop) {
        auto start = SteadyClock::now();
        double v = 0;
        int r = ReadVal(1, "pos", &v);
        long took = std::chrono::duration_cast<Ms>(SteadyClock::now() - start).count();
        longestMs[i] = std::max(longestMs[i], took);
        calls[i]++;
        if (r == VEXO_OK) {
          EXPECT_EQ(v, 2.5);
        }
      }
    });
  }
  // Close and open back to back: a read sent just before a close waits out
  // its 1000 ms holding the device, and an unfair lock lets the reader that
  // just left take the device again while the others wait.
  std::thread toggler([&] {
    while (!stop) {
      ClosePort(1);
      OpenPort(1);
    }
  });
  std::this_thread::sleep_for(Ms(3000));
  stop = true;
  toggler.join();
  for (auto& t : readers) t.join();
  OpenPort(1);

  long longest = *std::max_element(longestMs.begin(), longestMs.end());
  // In arrival order a call waits at most for the other readers' calls, each
  // at most the 1000 ms of a read whose reply a close cut off.
  EXPECT_LE(longest, kReaders * 1000 + 1000) << "a reader was passed over";
  for (int i = 0; i < kReaders; i++) EXPECT_GE(calls[i], 2) << "reader " << i;
  EXPECT_EQ(ReadVal(1, "pos", &v), VEXO_OK);
  EXPECT_EQ(v, 2.5);
}

}  // namespace
