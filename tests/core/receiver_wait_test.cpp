// Two readers taking turns on one descriptor: while the receive thread's
// wait is suspended input does not end it, the other reader's wait sees
// it, and resuming ends the receive thread's wait at once for what was
// queued meanwhile.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/ReceiverWait.h"

namespace {

class ReceiverWaitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0);
    ASSERT_TRUE(waits_.Attach(fds_[0]));
  }
  void TearDown() override {
    waits_.Release();
    for (int fd : fds_)
      if (fd >= 0) close(fd);
  }
  void ClosePeer() {
    close(fds_[1]);
    fds_[1] = -1;
  }
  int fds_[2] = {-1, -1};
  ReceiverWait waits_;
};

TEST_F(ReceiverWaitTest, SuspendedInputGoesToTheOtherReaderAndEndsTheWaitOnResume) {
  waits_.Suspend();
  ASSERT_EQ(write(fds_[1], "x", 1), 1);
  EXPECT_EQ(waits_.Wait(200), ReceiverWait::TimedOut);
  EXPECT_EQ(waits_.WaitDirect(5000), ReceiverWait::Readable);
  waits_.Resume();
  EXPECT_EQ(waits_.Wait(5000), ReceiverWait::Readable);
}

TEST_F(ReceiverWaitTest, AWaitUnderWayWakesForInputQueuedBeforeItsResume) {
  waits_.Suspend();
  std::atomic<int> result{-1};
  std::thread receiver([&] { result = waits_.Wait(10000); });
  ASSERT_EQ(write(fds_[1], "x", 1), 1);
  // Not woken by the input while suspended (the other reader has it).
  EXPECT_EQ(waits_.WaitDirect(5000), ReceiverWait::Readable);
  EXPECT_EQ(result.load(), -1);
  waits_.Resume();
  receiver.join();
  EXPECT_EQ(result.load(), ReceiverWait::Readable);
}

// The peer's end reaches both readers: the other reader at once, the
// receive thread on resume at the latest.
TEST_F(ReceiverWaitTest, AHangUpWhileSuspendedReachesBothReaders) {
  auto ended = [](ReceiverWait::Result r) { return r == ReceiverWait::Readable || r == ReceiverWait::HungUp; };
  waits_.Suspend();
  ClosePeer();
  EXPECT_PRED1(ended, waits_.WaitDirect(5000));
  waits_.Resume();
  EXPECT_PRED1(ended, waits_.Wait(5000));
}

TEST_F(ReceiverWaitTest, WakeEndsASuspendedWait) {
  waits_.Suspend();
  std::thread waker([&] { waits_.Wake(); });
  EXPECT_EQ(waits_.Wait(10000), ReceiverWait::Woken);
  waker.join();
}

}  // namespace
