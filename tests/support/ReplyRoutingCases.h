#pragma once
// Reply routing through the exports while a host thread reads its own line,
// the same cases for every link that reads that way (serial, TCP): a reply
// nobody asked for is dropped when it comes (never kept for a later read),
// and what the read meets for others (events, other requests' answers)
// reaches them at once, on a receive thread, not when the read ends. Each
// link's test gives the drive, the two parameters' addresses and its own
// wire bytes for the four replies below.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "core/RequestHandler.h"
#include "core/RequestRegistry.h"
#include "sim/DriveModel.h"
#include "tests/support/ScriptedDrive.h"
#include "tests/support/WaitFor.h"
#include "vexo.h"

namespace routing {

using Clk = std::chrono::steady_clock;

// The replies a case sends, each written out in bytes by the link's test.
enum Reply { UnaskedIp3Is111, GainIs1234, Ip3Is222, WaitStep9 };

struct Link {
  sim::DriveModel* drive;
  int gainAddress;
  int ip3Address;
  std::function<bool(Reply)> send;
};

// What the host callbacks saw.
struct Seen {
  std::mutex m;
  std::vector<std::thread::id> threads;
  std::vector<double> values;
  Clk::time_point at;
  std::atomic<int> calls{0};
  void Note(double value) {
    std::lock_guard<std::mutex> g(m);
    values.push_back(value);
    threads.push_back(std::this_thread::get_id());
    at = Clk::now();
    calls++;
  }
  // Forgets what earlier cases (or earlier repeats) saw.
  void Reset() {
    std::lock_guard<std::mutex> g(m);
    threads.clear();
    values.clear();
    at = Clk::time_point();
    calls = 0;
  }
};
inline Seen waitSteps, streamed;
inline void OnWaitStep(int, int, double value, const unsigned char*, int) { waitSteps.Note(value); }
inline void OnStream(int, int, double value, const unsigned char*, int) { streamed.Note(value); }

// Notes when a registered request was answered.
class Stamp : public Requests::RequestHandler {
 public:
  void OnData(int, int, double v, const unsigned char*, int) override {
    value = v;
    at = Clk::now();
    calls++;
  }
  std::atomic<double> value{0};
  std::atomic<Clk::time_point> at{};
  std::atomic<int> calls{0};
};

// The answer to a read of gain brings, just before it, a reply for ip3 that
// nobody asked for (111); the read of ip3 that follows is answered 20 ms
// later with 222 and must return 222 every time: the unasked reply matched
// nothing when it came and is gone.
inline void AnUnaskedReplyNeverAnswersALaterRead(const Link& link, int rounds) {
  waitSteps.Reset();
  streamed.Reset();
  ScriptedDrive script(*link.drive, [&](int address) {
    if (address == link.gainAddress) {
      link.send(UnaskedIp3Is111);
      link.send(GainIs1234);
    } else if (address == link.ip3Address) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      link.send(Ip3Is222);
    }
  });
  int wrong = 0;
  for (int i = 0; i < rounds; i++) {
    double gain = 0, ip3 = 0;
    ASSERT_EQ(ReadVal(1, "gain", &gain), VEXO_OK) << "round " << i;
    EXPECT_EQ(gain, 1234);
    ASSERT_EQ(ReadVal(1, "ip3", &ip3), VEXO_OK) << "round " << i;
    if (ip3 != 222) wrong++;
  }
  EXPECT_EQ(wrong, 0) << "of " << rounds << " reads of ip3 took the unasked 111";
}

// A read that is never answered (1000 ms) holds nothing back: a wait-step
// event sent 100 ms into it reaches its callback on a receive thread while
// the read still waits, and so does the answer to another thread's request
// for another address.
inline void EventsAndOtherAnswersDoNotWaitForAnUnansweredRead(const Link& link) {
  waitSteps.Reset();
  streamed.Reset();
  ASSERT_EQ(StartWaitStep(1, OnWaitStep), VEXO_OK);
  Stamp other;
  Requests::Request* ip3 = PendingRequests.Register(6, link.ip3Address, &other, 0);
  std::atomic<bool> readSent{false};
  ScriptedDrive script(*link.drive, [&](int address) {
    if (address == link.gainAddress) readSent = true;
  });
  std::atomic<bool> readReturned{false};
  std::atomic<int> result{1};
  std::thread::id reader;
  std::thread host([&] {
    reader = std::this_thread::get_id();
    double v = 0;
    result = ReadVal(1, "gain", &v);
    readReturned = true;
  });
  const bool sentRead = WaitFor([&] { return readSent.load(); });
  if (sentRead) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const Clk::time_point sent = Clk::now();
  const bool sentEvent = sentRead && link.send(WaitStep9);
  const bool sentAnswer = sentEvent && link.send(Ip3Is222);
  const bool eventCame = sentAnswer && WaitFor([&] { return waitSteps.calls > 0; }, 5000);
  const bool eventWhileReading = !readReturned.load();
  const bool answerCame = sentAnswer && WaitFor([&] { return other.calls > 0; }, 5000);
  const bool answerWhileReading = !readReturned.load();
  host.join();
  PendingRequests.Remove(ip3);
  EXPECT_EQ(StopWaitStep(1), VEXO_OK);
  ASSERT_TRUE(sentAnswer) << "the drive did not see the read, or a reply could not be sent";
  EXPECT_EQ(result.load(), VEXO_ERR_NO_REPLY);
  ASSERT_TRUE(eventCame);
  ASSERT_TRUE(answerCame);
  EXPECT_TRUE(eventWhileReading) << "the event waited for the read to give up";
  EXPECT_TRUE(answerWhileReading) << "the other request's answer waited for the read to give up";
  // Generous for stalls of these machines, far below the read's 1000 ms.
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(waitSteps.at - sent).count(), 200);
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(other.at.load() - sent).count(), 200);
  std::lock_guard<std::mutex> g(waitSteps.m);
  EXPECT_EQ(waitSteps.values, std::vector<double>{9});
  EXPECT_NE(waitSteps.threads[0], reader);
  EXPECT_EQ(other.value.load(), 222);
}

// A read of a parameter that a stream also takes: the read returns the
// value, and the stream's callback gets it too, on a receive thread.
inline void AReadOfAStreamedParameterFeedsTheStreamOnTheReceiveThread(const Link& link) {
  waitSteps.Reset();
  streamed.Reset();
  ASSERT_EQ(AddParamToStream(1, "gain", OnStream), VEXO_OK);
  ScriptedDrive script(*link.drive, [&](int address) {
    if (address == link.gainAddress) link.send(GainIs1234);
  });
  constexpr int kRounds = 10;
  for (int i = 0; i < kRounds; i++) {
    double v = 0;
    ASSERT_EQ(ReadVal(1, "gain", &v), VEXO_OK);
    EXPECT_EQ(v, 1234);
  }
  ASSERT_TRUE(WaitFor([] { return streamed.calls >= kRounds; }));
  EXPECT_EQ(RemoveParamFromStream(1, "gain"), VEXO_OK);
  std::lock_guard<std::mutex> g(streamed.m);
  for (double v : streamed.values) EXPECT_EQ(v, 1234);
  for (auto id : streamed.threads) EXPECT_NE(id, std::this_thread::get_id());
}

}  // namespace routing
