#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "tests/ethernet/NetFixture.h"
#include "platform/testing/NetNamespace.h"
#include "platform/NetworkAdapters.h"
#include "transport/ethernet/AddressList.h"
#include "transport/ethernet/SPSSocket.h"
#include "transport/ethernet/UDPSocket.h"

namespace {

std::atomic<int> told{-1};
std::atomic<int> calls{0};
int Tell(int n) {
  told = n;
  calls++;
  return n;
}

bool WaitIdle(UDPSocket& u, int ms = 5000) {
  auto t0 = std::chrono::steady_clock::now();
  while (u.Busy()) {
    if (std::chrono::steady_clock::now() - t0 > std::chrono::milliseconds(ms)) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

class Discovery : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_PRIVATE_NETWORK();
    told = -1;
    calls = 0;
  }
};

TEST_F(Discovery, TwoDrivesAndAGatewayAnswer) {
  EthDrive a("d1", "10.77.0.21"), b("d2", "10.77.0.22"), g("d3", "10.77.0.23");
  ASSERT_TRUE(a.Start(false, true, 1));
  ASSERT_TRUE(b.Start(false, true, 1));
  ASSERT_TRUE(g.Start(false, true, 2));
  UDPSocket u;
  ASSERT_TRUE(u.Listening());
  ASSERT_EQ(u.StartDiscovery(&Tell), 0);
  EXPECT_TRUE(a.udp.WaitRequests(1, 5000));
  ASSERT_TRUE(WaitIdle(u));
  EXPECT_EQ(told.load(), 3);
  AddressList copy = u.CopyAddresses();
  ASSERT_EQ(copy.GetCount(), 3);
  int routers = 0;
  for (int i = 0; i < 3; i++) {
    AddressRecord r = copy.GetRecord(i);
    routers += r.router;
    EXPECT_EQ(r.router, r.ip == g.Packed() ? 1 : 0);
    EXPECT_EQ(r.type, r.ip == g.Packed() ? 2 : 1);
    EXPECT_EQ(r.GetSocket(), copy.SocketAt(i));
  }
  EXPECT_EQ(routers, 1);
  // The copy shares the sockets: the discovery's list and the copy hold one
  // reference each.
  EXPECT_EQ(copy.SocketAt(0)->refCount.load(), 2);
}

// A drive answers the host at the hardware address it learned from an
// earlier exchange. A drive joining the network later must not change the
// host's address under it (a bridge that takes the lowest address of its
// ports would): the earlier drive's answers would go to the address of
// another port, which the host drops, and that drive would be missing from
// every scan until its neighbour entry expired.
TEST_F(Discovery, ADriveStillAnswersAfterALaterDriveJoins) {
  // Ports given the lowest hardware addresses there are, the later one lower.
  auto setPort = [](const char* port, const char* mac) {
    return system((std::string("ip link set dev ") + port + " address " + mac).c_str()) == 0;
  };
  DriveNamespace early("d3", "10.77.0.23");
  ASSERT_TRUE(early.ok());
  ASSERT_TRUE(setPort("h-d3", "00:00:00:00:00:02"));
  EthDrive a("d1", "10.77.0.21");
  ASSERT_TRUE(a.Start(false, true, 1));
  {
    UDPSocket u;
    ASSERT_EQ(u.StartDiscovery(&Tell), 0);
    ASSERT_TRUE(WaitIdle(u));
    ASSERT_EQ(told.load(), 1);
  }
  DriveNamespace later("d2", "10.77.0.22");
  ASSERT_TRUE(later.ok());
  ASSERT_TRUE(setPort("h-d2", "00:00:00:00:00:01"));
  UDPSocket u;
  ASSERT_EQ(u.StartDiscovery(&Tell), 0);
  ASSERT_TRUE(WaitIdle(u));
  EXPECT_EQ(told.load(), 1);
}

TEST_F(Discovery, AnswersAreRecordedOncePerAddressAndAtMost64) {
  EthDrive d("d1", "10.77.0.21");
  ASSERT_TRUE(d.Start(false, true));
  std::vector<sim::UdpResponder::Answer> answers;
  answers.push_back({1, 0x0A000001});
  answers.push_back({2, 0x0A000001});  // the same address again, as a gateway: the first wins
  for (uint32_t i = 0; i < 65; i++) answers.push_back({1, 0xC0A80100 + i});
  d.udp.SetAnswers(answers);
  UDPSocket u;
  ASSERT_EQ(u.StartDiscovery(&Tell), 0);
  ASSERT_TRUE(WaitIdle(u));
  EXPECT_EQ(told.load(), 64);
  AddressList copy = u.CopyAddresses();
  EXPECT_EQ(copy.GetCount(), 64);
  EXPECT_EQ(copy.GetRecord(0).ip, 0x0A000001u);
  EXPECT_EQ(copy.GetRecord(0).router, 0);
  EXPECT_STREQ(copy.GetRecord(0).GetText(), "10.0.0.1");
  EXPECT_EQ(copy.GetRecord(63).ip, 0xC0A80100u + 62);
  // Out of range: record 0.
  EXPECT_EQ(copy.GetRecord(64).ip, 0x0A000001u);
  EXPECT_EQ(copy.GetRecord(-1).ip, 0x0A000001u);
}

TEST_F(Discovery, MalformedAnswersAreSafe) {
  EthDrive d("d1", "10.77.0.21");
  ASSERT_TRUE(d.Start(false, true));
  std::vector<uint8_t> huge(400, 0x11);
  huge[0] = 0x01;
  d.udp.SetRawAnswers({
      Bytes({0x01, 0x11, 0x01, 0x03}),                                      // too short
      Bytes({0x01, 0x12, 0x01, 0x05, 0x00, 0x0A, 0x0A, 0x03}),              // not an answer
      huge,                                                                 // longer than 256 bytes
      Bytes({0x01, 0x11, 0x02, 0x14, 0x00, 0xA8, 0xC0, 0x03, 0x01, 0x11, 0x01, 0x15, 0x00, 0xA8, 0xC0, 0x03}),
  });
  UDPSocket u;
  ASSERT_EQ(u.StartDiscovery(&Tell), 0);
  ASSERT_TRUE(WaitIdle(u));
  // Only the first framed answer of the last datagram counts: the gateway
  // at 192.168.0.20.
  AddressList copy = u.CopyAddresses();
  ASSERT_EQ(copy.GetCount(), 1);
  EXPECT_STREQ(copy.GetRecord(0).GetText(), "192.168.0.20");
  EXPECT_EQ(copy.GetRecord(0).router, 1);
}

TEST_F(Discovery, LateAnswerIsInTheCopy) {
  EthDrive d("d1", "10.77.0.21");
  ASSERT_TRUE(d.Start(false, true));
  UDPSocket u;
  ASSERT_EQ(u.StartDiscovery(&Tell), 0);
  ASSERT_TRUE(WaitIdle(u));
  EXPECT_EQ(told.load(), 1);
  d.udp.SetAnswers({{1, 0x0A4D0063}});
  {
    // The responder's socket lives in the drive's namespace already.
    d.udp.AnswerTo(sim::UdpResponder::Pack(kHostAddress));
  }
  auto t0 = std::chrono::steady_clock::now();
  while (u.AnswerCount() < 2 && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(5))
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  AddressList copy = u.CopyAddresses();
  EXPECT_EQ(copy.GetCount(), 2);
  EXPECT_EQ(calls.load(), 1);
}

TEST_F(Discovery, SecondStartWhileBusyIsRefused) {
  EthDrive d("d1", "10.77.0.21");
  ASSERT_TRUE(d.Start(false, true));
  UDPSocket u;
  ASSERT_EQ(u.StartDiscovery(&Tell), 0);
  ASSERT_TRUE(d.udp.WaitRequests(1, 5000));
  EXPECT_EQ(u.StartDiscovery(&Tell), -1);
  ASSERT_TRUE(WaitIdle(u));
  EXPECT_EQ(d.udp.Requests(), 1);
  EXPECT_EQ(u.CopyAddresses().GetCount(), 1);
  EXPECT_EQ(calls.load(), 1);
  // Idle again: a new cycle empties the list and asks again.
  ASSERT_EQ(u.StartDiscovery(&Tell), 0);
  EXPECT_TRUE(d.udp.WaitRequests(2, 5000));
  ASSERT_TRUE(WaitIdle(u));
  EXPECT_EQ(calls.load(), 2);
}

TEST_F(Discovery, DestroyedWhileRunningWaitsForItsThreads) {
  EthDrive d("d1", "10.77.0.21");
  ASSERT_TRUE(d.Start(false, true));
  // A cycle whose time ran out before the delete (a stalled machine) may
  // have called back: only a delete done within the cycle's time counts.
  int early = 0;
  for (int i = 0; i < 20 && early < 3; i++) {
    auto* u = new UDPSocket();
    const int before = calls.load();
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(u->StartDiscovery(&Tell), 0);
    delete u;  // both threads are joined; the callback is not called
    if (std::chrono::steady_clock::now() - t0 >= std::chrono::milliseconds(UDPSocket::CycleMs)) continue;
    early++;
    EXPECT_EQ(calls.load(), before);
  }
  EXPECT_EQ(early, 3);
}

TEST_F(Discovery, CopyIsConsistentWhileAnswersArrive) {
  EthDrive d("d1", "10.77.0.21");
  ASSERT_TRUE(d.Start(false, true));
  std::vector<sim::UdpResponder::Answer> answers;
  for (uint32_t i = 0; i < 60; i++) answers.push_back({int(i % 3), 0x0A010000 + i});
  d.udp.SetAnswers(answers);
  UDPSocket u;
  ASSERT_EQ(u.StartDiscovery(&Tell), 0);
  while (u.Busy()) {
    AddressList copy = u.CopyAddresses();
    for (int i = 0; i < copy.GetCount(); i++) {
      AddressRecord r = copy.GetRecord(i);
      ASSERT_EQ(r.ip & 0xFFFF0000u, 0x0A010000u);
      ASSERT_EQ(r.router, (r.ip - 0x0A010000u) % 3 == 2 ? 1 : 0);
      ASSERT_EQ(r.GetSocket(), copy.SocketAt(i));
    }
  }
}

}  // namespace

namespace {

TEST(DirectedBroadcast, SetsTheHostPartToOnes) {
  struct Case {
    uint32_t address, netmask, broadcast;
  } cases[] = {
      {0xC0A80107, 0xFFFFFF00, 0xC0A801FF},  // 192.168.1.7/24 -> 192.168.1.255
      {0x0A4D0001, 0xFFFF0000, 0x0A4DFFFF},
      {0x0A000001, 0xFF000000, 0x0AFFFFFF},
      {0xC0A80107, 0xFFFFFFFF, 0xC0A80107},
  };
  for (const auto& c : cases) EXPECT_EQ(NetworkAdapters::DirectedBroadcast(c.address, c.netmask), c.broadcast);
}

TEST_F(Discovery, EveryNetworkIsAskedAndAnAddressSeenTwiceIsOneRecord) {
  // A second network of the library on the same bridge: the drive gets one
  // request per network and answers each.
  std::string cmd = std::string(getenv("VEXO_NETNS_DRIVE")) + " host-addr 10.78.0.1";
  ASSERT_EQ(system(cmd.c_str()), 0);
  EthDrive d("d1", "10.77.0.21");
  ASSERT_TRUE(d.Start(false, true));
  cmd = std::string(getenv("VEXO_NETNS_DRIVE")) + " exec d1 ip addr add 10.78.0.21/24 brd + dev eth0";
  ASSERT_EQ(system(cmd.c_str()), 0);
  UDPSocket u;
  ASSERT_EQ(u.StartDiscovery(&Tell), 0);
  EXPECT_TRUE(d.udp.WaitRequests(2, 5000));
  ASSERT_TRUE(WaitIdle(u));
  EXPECT_EQ(d.udp.Requests(), 2);
  EXPECT_EQ(told.load(), 1);
}

}  // namespace

namespace {

TEST_F(Discovery, WithoutAnIPv4NetworkNothingIsSentAndTheCountIsZero) {
  // A namespace with loopback only: no address entry carries a broadcast.
  ASSERT_EQ(system("ip netns add bare"), 0);
  NetNamespace in("bare");
  ASSERT_TRUE(in.Entered());
  UDPSocket u;
  EXPECT_EQ(u.SendBroadcastRequest(), 0);
  ASSERT_EQ(u.StartDiscovery(&Tell), 0);
  ASSERT_TRUE(WaitIdle(u));
  EXPECT_EQ(told.load(), 0);
  EXPECT_EQ(calls.load(), 1);
}

}  // namespace
