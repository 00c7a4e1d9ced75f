// Reply routing over TCP, through the exports, while a host
// thread reads the line itself: a reply nobody asked for is dropped when it
// comes (never kept for a later read), and what the read meets for others
// (events, other requests' answers) reaches them at once, on the receive
// thread, not when the read ends.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <mutex>
#include <thread>
#include <vector>

#include "core/RequestHandler.h"
#include "core/RequestRegistry.h"
#include "core/DeviceTable.h"
#include "tests/ethernet/NetFixture.h"
#include "tests/support/WaitFor.h"
#include "vexo.h"
#include "tests/support/ScriptedDrive.h"

namespace {

using Clk = std::chrono::steady_clock;
using Body = std::vector<uint8_t>;

// What the host callbacks saw.
struct Seen {
  std::mutex m;
  std::vector<std::thread::id> threads;
  std::vector<double> values;
  Clk::time_point at;
  std::atomic<int> calls{0};
};
Seen waitSteps, streamed;
void OnWaitStep(int, int, double value, const unsigned char*, int) {
  std::lock_guard<std::mutex> g(waitSteps.m);
  waitSteps.values.push_back(value);
  waitSteps.threads.push_back(std::this_thread::get_id());
  waitSteps.at = Clk::now();
  waitSteps.calls++;
}
void OnStream(int, int, double value, const unsigned char*, int) {
  std::lock_guard<std::mutex> g(streamed.m);
  streamed.values.push_back(value);
  streamed.threads.push_back(std::this_thread::get_id());
  streamed.calls++;
}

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

class EthernetReplyRouting : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_PRIVATE_NETWORK();
    setenv("VEXO_DEVICE_DIR", kFixtureDir.c_str(), 1);
    DeviceTable::RetireAll();
    drive = std::make_unique<EthDrive>("d1", "10.77.0.21");
    ASSERT_TRUE(drive->model.LoadDescription(kFixtureDir + "/tree.dev"));
    ASSERT_TRUE(drive->Start(true, false));
    AddDevice("10.77.0.21");
    ASSERT_EQ(OpenPort(1), VEXO_OK);
    ASSERT_TRUE(drive->tcp.WaitAccepted(1, 5000));
  }
  void TearDown() override { DeviceTable::RetireAll(); }
  bool Send(const Body& message) { return drive->tcp.SendMessage(message); }
  const std::string kFixtureDir = std::string(VEXO_FIXTURES) + "/ethernet";
  std::unique_ptr<EthDrive> drive;
};

// The answer to a read of gain brings, just before it, a reply for ip3 that
// nobody asked for (111); the read of ip3 that follows is answered 20 ms
// later with 222 and must return 222 every time: the unasked reply matched
// nothing when it came and is gone.
TEST_F(EthernetReplyRouting, AnUnaskedReplyNeverAnswersALaterRead) {
  ScriptedDrive script(drive->model, [this](int address) {
    if (address == 0x0123) {
      Send({0x15, 0x06, 0x00, 0x03, 0x6F, 0x00, 0x7F});  // ip3 = 111, unasked
      Send({0x15, 0x06, 0x01, 0x23, 0xD2, 0x04, 0xE7});  // gain = 1234
    } else if (address == 0x0003) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      Send({0x15, 0x06, 0x00, 0x03, 0xDE, 0x00, 0xCE});  // ip3 = 222
    }
  });
  constexpr int kRounds = 150;
  int wrong = 0;
  for (int i = 0; i < kRounds; i++) {
    double gain = 0, ip3 = 0;
    ASSERT_EQ(ReadVal(1, "gain", &gain), VEXO_OK) << "round " << i;
    EXPECT_EQ(gain, 1234);
    ASSERT_EQ(ReadVal(1, "ip3", &ip3), VEXO_OK) << "round " << i;
    if (ip3 != 222) wrong++;
  }
  EXPECT_EQ(wrong, 0) << "of " << kRounds << " reads of ip3 took the unasked 111";
}

// A read that is never answered (1000 ms) holds nothing back: a wait-step
// event sent 100 ms into it reaches its callback on a receive thread while
// the read still waits, and so does the answer to another thread's request
// for another address.
TEST_F(EthernetReplyRouting, EventsAndOtherAnswersDoNotWaitForAnUnansweredRead) {
  ASSERT_EQ(StartWaitStep(1, OnWaitStep), VEXO_OK);
  Stamp other;
  Requests::Request* ip3 = PendingRequests.Register(6, 0x0003, &other, 0);
  std::atomic<bool> readSent{false};
  ScriptedDrive script(drive->model, [&](int address) {
    if (address == 0x0123) readSent = true;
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
  ASSERT_TRUE(WaitFor([&] { return readSent.load(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const Clk::time_point sent = Clk::now();
  ASSERT_TRUE(Send({0x15, 0x0F, 0x00, 0x00, 0x09, 0x00, 0x00, 0x00, 0x13}));  // wait-step 9
  ASSERT_TRUE(Send({0x15, 0x06, 0x00, 0x03, 0xDE, 0x00, 0xCE}));  // ip3 = 222
  const bool eventCame = WaitFor([&] { return waitSteps.calls > 0; }, 5000);
  const bool eventWhileReading = !readReturned.load();
  const bool answerCame = WaitFor([&] { return other.calls > 0; }, 5000);
  const bool answerWhileReading = !readReturned.load();
  host.join();
  EXPECT_EQ(result.load(), VEXO_ERR_NO_REPLY);
  PendingRequests.Remove(ip3);
  EXPECT_EQ(StopWaitStep(1), VEXO_OK);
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
TEST_F(EthernetReplyRouting, AReadOfAStreamedParameterFeedsTheStreamOnTheReceiveThread) {
  ASSERT_EQ(AddParamToStream(1, "gain", OnStream), VEXO_OK);
  ScriptedDrive script(drive->model, [this](int address) {
    if (address == 0x0123) Send({0x15, 0x06, 0x01, 0x23, 0xD2, 0x04, 0xE7});  // gain = 1234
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

}  // namespace
