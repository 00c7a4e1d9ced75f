#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "tests/can/CanTestSupport.h"
#include "transport/can/CANAdapter.h"
#include "transport/can/CANId.h"
#include "transport/can/DispatcherCAN.h"
#include "vexo.h"

namespace {
const uint32_t kReplyFromNode3 = 0x73000000;  // function 14, node 3 to node 0

// Two virtual buses and the two adapter channels on them.
class AdapterChannels : public ::testing::Test {
 protected:
  void Open(const char* variant) {
    UseAdapter(variant);
    ASSERT_TRUE(bus1.Start());
    ASSERT_TRUE(bus2.Start());
    loaded = LoadCANAdapter();
    if (!loaded) return;
    ch1 = new DispatcherCAN(1);
    ch2 = new DispatcherCAN(2);
  }
  void TearDown() override {
    delete ch1;
    delete ch2;
    UnloadCANAdapter();
    bus1.Stop();
    bus2.Stop();
  }
  CanBus bus1{BusPath(1)};
  CanBus bus2{BusPath(2)};
  bool loaded = false;
  DispatcherCAN* ch1 = nullptr;
  DispatcherCAN* ch2 = nullptr;
};

TEST_F(AdapterChannels, BindsTheFourteenEntriesAndOpensBothChannels) {
  Open("libslmcp.so");
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(CANAdapterLoaded());
  EXPECT_NE(nullptr, CANAdapterEntries.GetDevParameters);
  ASSERT_TRUE(ch1->IsOpen());
  ASSERT_TRUE(ch2->IsOpen());
  char text[32];
  ch2->GetName(text);
  EXPECT_STREQ("CAN:2", text);
  ch2->GetDescription(text);
  EXPECT_STREQ(" Ruzuza 2", text);

  const uint8_t probe[] = {5, 0, 0x35};
  EXPECT_EQ(0, ch1->Send(3, probe, 3));
  ASSERT_TRUE(bus1.WaitHostFrames(1, 5000));
  CANPacket f = bus1.HostFrames()[0];
  EXPECT_EQ(0x68600000u, f.id);
  EXPECT_EQ(3, f.len);
  EXPECT_EQ(0x35, f.data[2]);
  EXPECT_TRUE(bus2.HostFrames().empty());
}

// A library that is missing, or lacks one of the fourteen entries, binds
// nothing and makes no channel; stdout says what was missing.
TEST_F(AdapterChannels, AMissingLibraryOrEntryPointGivesNoChannelAndSaysWhy) {
  struct Case {
    const char* variant;
    const char* named;  // what the line on stdout must name
  } cases[] = {{"libslmcp_missing.so", "CnGetSerialNumber"}, {"libslmcp_nowhere.so", "libslmcp_nowhere.so"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variant);
    testing::internal::CaptureStdout();
    Open(c.variant);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(loaded);
    EXPECT_FALSE(CANAdapterLoaded());
    EXPECT_EQ(nullptr, CANAdapterEntries.Open);
    EXPECT_EQ(nullptr, ch1);
    EXPECT_NE(std::string::npos, out.find(c.named)) << out;
    EXPECT_EQ(0, UnloadCANAdapter());
  }
}

TEST_F(AdapterChannels, ChannelTwoFailingToOpenLeavesChannelOneWorking) {
  Open("libslmcp_failopen2.so");
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(ch1->IsOpen());
  EXPECT_FALSE(ch2->IsOpen());
  const uint8_t cmd[] = {2};
  EXPECT_EQ(VEXO_ERR_TRANSPORT, ch2->Send(1, cmd, 1));
  EXPECT_EQ(VEXO_ERR_TRANSPORT, ch2->SendRaw(18, 7, cmd, 1));
  CANPacket frames[4];
  int n = 4;
  EXPECT_EQ(VEXO_ERR_TRANSPORT, ch2->Read(frames, &n));
  EXPECT_EQ(4, n);
  ch2->SetBitRate(500);  // touches nothing
  EXPECT_EQ(0, ch1->Send(1, cmd, 1));
}

TEST_F(AdapterChannels, BitRatesMapOntoRateCodesAndReceptionGoesOn) {
  Open("libslmcp.so");
  ASSERT_TRUE(loaded && ch1->IsOpen());
  ASSERT_TRUE(bus1.WaitClients(1, 5000));
  ProbeNode node;
  bus1.Attach(&node);
  Collector replies(6, 0x35, -1);
  struct {
    int kbit, code;
  } const rates[] = {{500, 2}, {1000, 0}, {250, 2}};
  for (auto r : rates) {
    int before = bus1.RateRecords();
    ch1->SetBitRate(r.kbit);
    for (int i = 0; i < 500 && bus1.RateRecords() < before + 1; i++) usleep(10000);
    EXPECT_EQ(r.code, bus1.RateCode()) << r.kbit;
  }
  // The receive thread survived the changes: a reply still arrives.
  bus1.Transmit(MakeFrame(kReplyFromNode3, {6, 0, 0x35, 3, 0}), &node);
  ASSERT_TRUE(replies.WaitFor(1));
  EXPECT_EQ(3, replies.Replies()[0].value);
  EXPECT_TRUE(ch1->Receiving());
  bus1.Detach(&node);
}

TEST_F(AdapterChannels, DropsDamagedFramesAndIgnoresOtherFunctions) {
  Open("libslmcp.so");
  ASSERT_TRUE(loaded && ch1->IsOpen());
  ASSERT_TRUE(bus1.WaitClients(1, 5000));
  ProbeNode node;
  bus1.Attach(&node);
  Collector replies(6, 0x35, -1);
  uint32_t fn18 = EncodeCANId(CANAddress{3, 0, 18});
  bus1.Transmit(MakeFrame(kReplyFromNode3, {6, 0, 0x35, 1, 0}, 0x02), &node);  // damaged
  bus1.Transmit(MakeFrame(kReplyFromNode3, {6, 0, 0x35, 2, 0}, 0x03), &node);  // damaged
  bus1.Transmit(MakeFrame(fn18, {6, 0, 0x35, 3, 0}), &node);                    // not a reply
  bus1.Transmit(MakeFrame(kReplyFromNode3, {6, 0, 0x35, 4, 0}, 0x01), &node);  // bit 0 only
  bus1.Transmit(MakeFrame(0x6B000000, {6, 0, 0x35, 5, 0}), &node);             // function 13
  ASSERT_TRUE(replies.WaitFor(2));
  usleep(100000);
  auto got = replies.Replies();
  ASSERT_EQ(2u, got.size());
  EXPECT_EQ(4, got[0].value);
  EXPECT_EQ(5, got[1].value);
  bus1.Detach(&node);
}

TEST_F(AdapterChannels, DestructionStopsTheReceiverWhileFramesPourIn) {
  Open("libslmcp.so");
  ASSERT_TRUE(loaded && ch1->IsOpen());
  ASSERT_TRUE(bus1.WaitClients(1, 5000));
  ProbeNode node;
  bus1.Attach(&node);
  Collector replies(6, -1, -1);
  std::atomic<bool> stop{false};
  std::thread flood([&] {
    int i = 0;
    while (!stop) {
      bus1.Transmit(MakeFrame(kReplyFromNode3, {6, 0, 0x10, uint8_t(i++), 0}), &node);
      usleep(200);
    }
  });
  ASSERT_TRUE(replies.WaitFor(20));
  delete ch1;  // must return: reception off, thread joined, handle closed
  ch1 = nullptr;
  size_t seen = replies.Replies().size();
  usleep(50000);
  EXPECT_EQ(seen, replies.Replies().size());
  stop = true;
  flood.join();
  bus1.Detach(&node);
  // The registry's lock is free: another registration goes through.
  Collector after(6, 1, -1);
}

// An adapter whose receive calls the test steers, so that a bit-rate change
// falls exactly between two receive calls: the first returns a frame once
// the change has begun, the second starts after the change was counted and
// fails on its disable, and only returns once the change is over.
struct ReceiveScript {
  std::mutex m;
  std::condition_variable cv;
  bool enabled = false;
  bool armed = false;  // the next disable is the bit-rate change's
  bool firstMayReturn = false;
  bool changeOver = false;
  int receives = 0;  // receive calls begun
  int disables = 0;
  bool WaitUntil(std::unique_lock<std::mutex>& g, const std::function<bool()>& done) {
    return cv.wait_for(g, std::chrono::seconds(5), done);
  }
};
ReceiveScript* script = nullptr;

CANAdapter ScriptedAdapter() {
  CANAdapter a;
  a.Open = [](uint8_t) -> CnHandle { return 1; };
  a.Close = [](CnHandle) {};
  a.Init = [](CnHandle, void*, int) { return 1; };
  a.SetBaudRate = [](CnHandle, uint8_t) { return 1; };
  a.SendPackets = [](CnHandle, const CANPacket*, int, uint8_t*) { return 1; };
  a.RecieveEnable = [](CnHandle) {
    std::lock_guard<std::mutex> g(script->m);
    script->enabled = true;
    script->cv.notify_all();
    return 1;
  };
  a.RecieveDisable = [](CnHandle) {
    std::unique_lock<std::mutex> g(script->m);
    if (script->armed) {
      script->armed = false;
      script->firstMayReturn = true;
      script->cv.notify_all();
      script->WaitUntil(g, [] { return script->receives >= 2; });
    }
    script->enabled = false;
    script->disables++;
    script->cv.notify_all();
    return 1;
  };
  a.RecievePackets = [](CnHandle, CANPacket* out, int* count) {
    std::unique_lock<std::mutex> g(script->m);
    int call = ++script->receives;
    const int disables = script->disables;
    script->cv.notify_all();
    if (!script->enabled) return 0;
    if (call == 1) {
      script->WaitUntil(g, [&] { return script->firstMayReturn || script->disables > disables; });
      if (script->disables > disables) return 0;
      out[0] = MakeFrame(EncodeCANId(CANAddress{3, 0, 18}), {7, 1});  // not a reply: ignored
      *count = 1;
      return 1;
    }
    script->WaitUntil(g, [&] { return script->disables > disables; });
    if (call == 2) script->WaitUntil(g, [] { return script->changeOver; });
    return 0;
  };
  return a;
}

TEST(AdapterRateChange, AReceiveThatFailsOnTheChangeDoesNotEndTheReceiver) {
  ReceiveScript steps;
  script = &steps;
  // The scripted entries stand in for the bound library for this test only.
  struct Scripted {
    CANAdapter saved = CANAdapterEntries;
    Scripted() { CANAdapterEntries = ScriptedAdapter(); }
    ~Scripted() {
      CANAdapterEntries = saved;
      script = nullptr;
    }
  } scripted;
  {
    DispatcherCAN ch(1);
    ASSERT_TRUE(ch.IsOpen());
    {
      std::unique_lock<std::mutex> g(steps.m);
      ASSERT_TRUE(steps.WaitUntil(g, [&] { return steps.receives >= 1; }));
      steps.armed = true;
    }
    ch.SetBitRate(500);
    {
      std::unique_lock<std::mutex> g(steps.m);
      steps.changeOver = true;
      steps.cv.notify_all();
      // The receiver goes on with a third receive call.
      EXPECT_TRUE(steps.WaitUntil(g, [&] { return steps.receives >= 3; }));
    }
    EXPECT_TRUE(ch.Receiving());
  }  // the destructor's disable ends the third call and the thread
}
}  // namespace

// The stuck adapter's channel records stay allocated by design (a receive
// call is still inside them): not a leak of the library's.
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() { return "leak:libslmcp_stuck.so\n"; }

namespace {
// An adapter whose pending receive never ends on a disable or a close: the
// channel's destructor must return within its bound all the same, leave the
// thread nothing of the channel to touch, and keep the adapter's code loaded.
TEST_F(AdapterChannels, AReceiveThatNeverEndsDoesNotHoldUpTheDestructor) {
  Open("libslmcp_stuck.so");
  ASSERT_TRUE(loaded && ch1->IsOpen());
  ASSERT_TRUE(bus1.WaitClients(1, 5000));
  ProbeNode node;
  bus1.Attach(&node);
  Collector replies(6, -1, -1);
  // One frame through, so the receive thread is known to run; it is back in
  // the adapter's receive a moment later.
  bus1.Transmit(MakeFrame(kReplyFromNode3, {6, 0, 0x10, 1, 0}), &node);
  ASSERT_TRUE(replies.WaitFor(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto t0 = std::chrono::steady_clock::now();
  delete ch1;
  ch1 = nullptr;
  long ms = long(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count());
  EXPECT_LT(ms, DispatcherCAN::StopLimitMs + 2000);
  EXPECT_TRUE(DispatcherCAN::LeftRunning());
  // The left thread's receive now returns a frame: it must neither touch the
  // deleted channel nor dispatch it.
  bus1.Transmit(MakeFrame(kReplyFromNode3, {6, 0, 0x10, 2, 0}), &node);
  EXPECT_FALSE(replies.WaitFor(2, 300));
  bus1.Detach(&node);
  delete ch2;
  ch2 = nullptr;
}
}  // namespace
