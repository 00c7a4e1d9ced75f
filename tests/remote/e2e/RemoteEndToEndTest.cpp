// The remote link end to end, inside scripts/remote-env: a real system
// D-Bus, Avahi on loopback, multicast-DNS host names, omniNames on port 3000
// and the simulator's transport server in its own process (started anew
// for each kind of server). The cases run in order in one environment.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "core/Device.h"
#include "core/DeviceTable.h"
#include "core/Port.h"
#include "discovery/CANEnumerator.h"
#include "discovery/RemoteStage.h"
#include "remote/FindTransportServer.h"
#include "remote/RemoteCAN.h"
#include "remote/RemoteChannelTable.h"
#include "remote/RemoteOrb.h"
#include "tests/can/CanTestSupport.h"
#include "tests/remote/e2e/SimProcess.h"
#include "tests/support/FaultProbe.h"
#include "tests/support/SlotPlacer.h"
#include "tests/support/WaitFor.h"
#include "vexo.h"

namespace {
using Clock = std::chrono::steady_clock;

std::string Host() {
  const char* h = getenv("VEXO_REMOTE_HOST");
  return h ? h : "vexo-ts";
}

// What a look-up or a scan wrote on stderr of Avahi's own (its Bonjour
// compatibility layer warns there, once per process).
bool MentionsAvahi(const std::string& err) {
  return err.find("Avahi") != std::string::npos || err.find("avahi") != std::string::npos ||
         err.find("Bonjour") != std::string::npos;
}

std::atomic<int> streamed{0};
void VEXO_CALLBACK_CONV OnStream(int, int, double, const unsigned char*, int) { streamed++; }

class RemoteEndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    setenv("VEXO_DEVICE_DIR", CAN_FIXTURES, 1);
    // The full scan lists no serial port of this machine.
    const char* dir = getenv("VEXO_REMOTE_DIR");
    std::string none = std::string(dir ? dir : "/tmp") + "/no-ttys";
    mkdir(none.c_str(), 0755);
    setenv("VEXO_TTY_CLASS_DIR", none.c_str(), 1);
  }
  void TearDown() override {
    DeviceTable::RetireAll();
    server.Stop();
  }
  // The stage with a placer of the test's own (slots from 0, the fixture's
  // description file).
  int Scan(bool closeAfterProbe) {
    DeviceTable::RetireAll();
    next = 0;
    return ScanRemoteServer(enumerator, SlotPlacer(next, std::string(CAN_FIXTURES) + "/tree*.dev"),
                            closeAfterProbe);
  }
  static std::string Name(int slot) {
    Device* d = DeviceTable::At(slot);
    return d && d->port ? d->port->name : "<none>";
  }
  SimProcess server;
  CANEnumerator enumerator;
  int next = 0;
};

TEST_F(RemoteEndToEnd, LookUpWithoutServerWaitsItsFullTime) {
  std::string name = "kept";
  auto t0 = Clock::now();
  testing::internal::CaptureStderr();
  EXPECT_FALSE(FindTransportServer(&name));
  const std::string err = testing::internal::GetCapturedStderr();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
  // About 2 s: events without a reply do not end the look-up early.
  EXPECT_GE(ms, 1900);
  EXPECT_LT(ms, 6000);
  EXPECT_EQ("", name);
  EXPECT_FALSE(MentionsAvahi(err)) << err;
}

TEST_F(RemoteEndToEnd, LookUpFindsTheServerEveryTime) {
  ASSERT_TRUE(StartServer(server, {"--remote-channel", "1"}));
  for (int i = 0; i < 3; i++) {
    std::string name;
    auto t0 = Clock::now();
    EXPECT_TRUE(FindTransportServer(&name)) << i;
    EXPECT_EQ(Host(), name);
    // A reply ends the look-up at once, before its 2 s are up.
    EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(1900));
  }
}

TEST_F(RemoteEndToEnd, ScanPlacesTheNodesOfEveryChannelInAscendingOrder) {
  ASSERT_TRUE(StartServer(server, {"--remote-channel", "5,1,3", "--remote-channel", "none"}));
  for (bool close : {false, true}) {
    SCOPED_TRACE(close ? "closeAfterProbe" : "channels stay active");
    auto t0 = Clock::now();
    ASSERT_EQ(2, Scan(close));
    // Each channel's probe waits its full 500 ms.
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count(), 2 * 500);
    ASSERT_EQ(3, next);
    EXPECT_EQ("VTS:0:1", Name(0));
    EXPECT_EQ("VTS:0:3", Name(1));
    EXPECT_EQ("VTS:0:5", Name(2));
    EXPECT_EQ("<none>", Name(3));
    ASSERT_EQ(2, RemoteChannelCount());
    EXPECT_EQ(!close, RemoteCANChannels.At(0)->Active());
    EXPECT_EQ(!close, RemoteCANChannels.At(1)->Active());
    char display[43];
    ASSERT_EQ(VEXO_OK, GetPortName(1, display));
    EXPECT_STREQ("CAN.1 on VTS", display);
  }
}

TEST_F(RemoteEndToEnd, ServersThatCannotBeUsedEndTheStage) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int channels;
  } const cases[] = {
      {"no naming entry", {"--remote-no-naming", "--remote-channel", "1"}, -1},
      {"another object under the name", {"--remote-other-object", "--remote-channel", "1"}, 0},
      {"an empty channel list", {"--remote"}, 0},
      {"a server that never answers", {"--remote-hang", "--remote-channel", "1"}, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(StartServer(server, c.args));
    auto t0 = Clock::now();
    EXPECT_EQ(c.channels, Scan(false));
    // Within its bounds: the look-up, a connect and a call time-out each.
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(15));
    EXPECT_EQ(0, next);
    server.Stop();
  }
}

TEST_F(RemoteEndToEnd, ExportsWorkOnRemoteNodes) {
  ASSERT_TRUE(StartServer(server, {"--remote-channel", "4,2", "--remote-channel", "4"}));
  ASSERT_EQ(1, InitParser());
  testing::internal::CaptureStderr();
  ASSERT_EQ(3, EnumDevices(false));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(MentionsAvahi(err)) << err;
  const char* names[] = {"VTS:0:2", "VTS:0:4", "VTS:1:4"};
  for (int h = 1; h <= 3; h++) {
    SCOPED_TRACE(names[h - 1]);
    EXPECT_EQ(names[h - 1], Name(h - 1));
    ASSERT_EQ(VEXO_OK, OpenPort(h));
    double v = -1;
    ASSERT_EQ(VEXO_OK, WriteVal(h, "gain", 100 + h));
    ASSERT_EQ(VEXO_OK, ReadVal(h, "gain", &v));
    EXPECT_EQ(100 + h, v);
    ASSERT_EQ(VEXO_OK, WriteValNoSave(h, "pos", 0x12345678));
    ASSERT_EQ(VEXO_OK, ReadVal(h, "pos", &v));
    EXPECT_EQ(double(0x12345678), v);  // 32 bits wide
  }
  // Same node number on the other channel: each reads its own drive.
  double a = 0, b = 0;
  ASSERT_EQ(VEXO_OK, ReadVal(2, "gain", &a));
  ASSERT_EQ(VEXO_OK, ReadVal(3, "gain", &b));
  EXPECT_EQ(102, a);
  EXPECT_EQ(103, b);

  streamed = 0;
  ASSERT_EQ(VEXO_OK, AddParamToStream(3, "gain", OnStream));
  ASSERT_EQ(VEXO_OK, StartStream(3));
  EXPECT_TRUE(WaitFor([] { return streamed >= 5; }));
  EXPECT_EQ(VEXO_OK, StopStream(3));
  EXPECT_EQ(VEXO_OK, RemoveParamFromStream(3, "gain"));

  // Closing one node's port stops the polling of its whole channel (the
  // other channel goes on) until a port on it is opened again.
  ASSERT_EQ(VEXO_OK, ClosePort(1));
  double v = 0;
  EXPECT_EQ(VEXO_ERR_NO_REPLY, ReadVal(2, "gain", &v));
  EXPECT_EQ(VEXO_OK, ReadVal(3, "gain", &v));
  ASSERT_EQ(VEXO_OK, OpenPort(2));
  EXPECT_EQ(VEXO_OK, ReadVal(1, "gain", &v));
  EXPECT_EQ(101, v);
  CloseParser();
}

// The probe waits 500 ms for answers: a node whose answer takes 300 ms is
// placed, one whose answer takes 700 ms is not.
TEST_F(RemoteEndToEnd, TheProbeTakesAnswersForItsWholeWindowAndNoLater) {
  struct Case {
    const char* delayMs;
    int placed;
  } const cases[] = {{"300", 1}, {"700", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.delayMs);
    ASSERT_TRUE(StartServer(server, {"--remote-reply-delay", c.delayMs, "--remote-channel", "2"}));
    EXPECT_EQ(1, Scan(false));
    EXPECT_EQ(c.placed, next);
    if (c.placed == 1) {
      EXPECT_EQ("VTS:0:2", Name(0));
    }
    server.Stop();
  }
}

// An active channel with nothing to read sleeps between its polls: the
// process spends little CPU time while it sits there.
TEST_F(RemoteEndToEnd, AnIdleActiveChannelSleepsBetweenPolls) {
  ASSERT_TRUE(StartServer(server, {"--remote-channel", "none"}));
  ASSERT_EQ(1, Scan(false));
  ASSERT_TRUE(RemoteCANChannels.At(0)->Active());
  ProcessUsage a = ProcessUsage::Now();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  ProcessUsage b = ProcessUsage::Now();
  const int64_t wallMs = (b.wallUs - a.wallUs) / 1000, cpuMs = (b.cpuUs - a.cpuUs) / 1000;
  EXPECT_LT(cpuMs, wallMs / 4) << "a receive thread polls without pause";
}

TEST_F(RemoteEndToEnd, OnePollDeliversAtMost1024Frames) {
  ASSERT_TRUE(StartServer(server, {"--remote-burst", "1500", "--remote-channel", "none"}));
  ASSERT_EQ(1, Scan(false));
  RemoteCAN* ch = RemoteCANChannels.At(0);
  Collector unknown(6, 0x777, 256);
  const uint8_t go[1] = {0};
  for (int round = 1; round <= 2; round++) {
    ASSERT_EQ(0, ch->SendRaw(20, 1, go, 1));
    ASSERT_TRUE(unknown.WaitFor(size_t(1024 * round)));
  }
  auto got = unknown.Replies();
  // Frames 1024 to 1499 of the first poll were dropped: the second round
  // starts again at 0.
  ASSERT_EQ(2048u, got.size());
  for (size_t i = 0; i < got.size(); i++) ASSERT_EQ(double(i % 1024), got[i].value) << i;
}

TEST_F(RemoteEndToEnd, MessagesLongerThanEightBytesNeverBecomeValues) {
  // Every message of this server announces 200 bytes: no CAN frame carries
  // that many, so the probe's answers are dropped, no node is placed and
  // nothing is read past the record.
  ASSERT_TRUE(StartServer(server, {"--remote-long-messages", "--remote-channel", "2"}));
  EXPECT_EQ(1, Scan(false));
  EXPECT_EQ(0, next);
}

TEST_F(RemoteEndToEnd, AServerThatStopsAnsweringGivesNoReply) {
  ASSERT_TRUE(StartServer(server, {"--remote-channel", "3"}));
  ASSERT_EQ(1, Scan(false));
  double v = 0;
  ASSERT_EQ(VEXO_OK, ReadVal(1, "gain", &v));
  server.Signal(SIGUSR1);
  // Within a few calls the sends hang and time out.
  EXPECT_TRUE(WaitFor([&] { return ReadVal(1, "gain", &v) == VEXO_ERR_NO_REPLY; }, 20000));
  // A send waits at most the ORB's call time-out.
  auto t0 = Clock::now();
  const uint8_t probe[3] = {0x05, 0x00, 0x35};
  EXPECT_EQ(VEXO_ERR_NO_REPLY, RemoteCANChannels.At(0)->Send(3, probe, 3));
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(10));
}

TEST_F(RemoteEndToEnd, AServerKilledDuringAStream) {
  ASSERT_TRUE(StartServer(server, {"--remote-channel", "3"}));
  ASSERT_EQ(1, Scan(false));
  streamed = 0;
  ASSERT_EQ(VEXO_OK, AddParamToStream(1, "gain", OnStream));
  ASSERT_EQ(VEXO_OK, StartStream(1));
  ASSERT_TRUE(WaitFor([] { return streamed >= 5; }));
  server.Kill();
  RemoteCAN* ch = RemoteCANChannels.At(0);
  ASSERT_TRUE(WaitFor([&] { return ch->FailedReads() >= 1; }));
  // The receive thread pauses between failed reads instead of spinning.
  auto t0 = Clock::now();
  long f0 = ch->FailedReads();
  ASSERT_TRUE(WaitFor([&] { return ch->FailedReads() >= f0 + 5; }));
  double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  EXPECT_LT((ch->FailedReads() - f0) / seconds, 50.0);
  double v = 0;
  EXPECT_EQ(VEXO_ERR_NO_REPLY, ReadVal(1, "gain", &v));
  RemoveParamFromStream(1, "gain");
}

TEST_F(RemoteEndToEnd, UnloadingAfterCloseParserLeavesNoThreadBehind) {
  ASSERT_TRUE(StartServer(server, {"--remote-channel", "1,2"}));
  SimProcess probe;
  ASSERT_TRUE(probe.Start({VEXO_UNLOAD_PROBE, VEXO_LIBRARY, "2"}, ""));
  EXPECT_EQ(0, probe.Wait(60000)) << probe.Output();
}
// Last: the second announcement stays in Avahi's cache for a while.
// Both names lead to the server here (the second one's address is
// published too), so whichever the look-up takes, the scan reaches it.
TEST_F(RemoteEndToEnd, LookUpWithTwoServersTakesOneAndTheScanFollowsIt) {
  ASSERT_TRUE(StartServer(server, {"--remote-channel", "1"}));
  SimProcess other, address;
  ASSERT_TRUE(address.Start({"/usr/bin/avahi-publish", "-a", "-R", "other-ts.local", "127.0.0.1"}, "Established"));
  ASSERT_TRUE(other.Start({"/usr/bin/avahi-publish", "-s", "other-ts", "_devazadu._tcp", "3000"}, "Established"));
  std::string name;
  EXPECT_TRUE(FindTransportServer(&name));
  EXPECT_TRUE(name == Host() || name == "other-ts") << name;
  for (int i = 0; i < 2; i++) {
    EXPECT_EQ(1, Scan(false)) << i;
    EXPECT_EQ(1, next);
  }
}


}  // namespace
