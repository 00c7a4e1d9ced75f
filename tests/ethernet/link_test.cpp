#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <functional>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "core/RequestRegistry.h"
#include "platform/Event.h"
#include "platform/TcpClient.h"
#include "platform/testing/NetNamespace.h"
#include "tests/ethernet/NetFixture.h"
#include "transport/ethernet/AddressRecord.h"
#include "transport/ethernet/PortEthernet.h"
#include "transport/ethernet/SPSSocket.h"

namespace {

using Clk = std::chrono::steady_clock;
long MsSince(Clk::time_point t) {
  return long(std::chrono::duration_cast<std::chrono::milliseconds>(Clk::now() - t).count());
}

// A port on its own socket for a drive address.
struct LinkPort {
  explicit LinkPort(const char* address, int slot = 5)
      : socket(new SPSSocket()), record(address, socket), port(new PortEthernet(&record, slot, address)) {}
  ~LinkPort() {
    port->Close();
    delete port;
  }
  SPSSocket* socket;
  AddressRecord record;
  PortEthernet* port;
};

// Registers a recorder for every reply of one slot.
struct Subscription {
  explicit Subscription(int slot, int type = -1) { request = PendingRequests.Register(type, -1, &rec, slot); }
  ~Subscription() { PendingRequests.Remove(request); }
  ReplyRecorder rec;
  Requests::Request* request;
};

class EthernetLink : public ::testing::Test {
 protected:
  void SetUp() override { REQUIRE_PRIVATE_NETWORK(); }
};

TEST_F(EthernetLink, SendsCommandsAndDispatchesReplies) {
  EthDrive drive("d1", "10.77.0.21");
  ASSERT_TRUE(drive.Start(true, false));
  drive.model.AddParam({"p16", 0x0010, 0, false, false, 0, -2, -2});
  drive.model.AddParam({"p32", 0x0020, 0, false, true, 0, 0x12345678, 0x12345678});
  LinkPort lp("10.77.0.21");
  Subscription sub(5);
  ASSERT_EQ(lp.port->Open(), 0);
  ASSERT_TRUE(drive.tcp.WaitAccepted(1, 5000));

  EXPECT_EQ(lp.port->SendCommandEx(5, 0x0010, 0), 0);
  EXPECT_EQ(lp.port->SendCommandEx(5, 0x0020, 0), 0);
  EXPECT_EQ(lp.port->WriteLong(0x0059, -2, true), 0);
  EXPECT_EQ(lp.port->SendCommand(25), 0);
  ASSERT_TRUE(drive.tcp.WaitMessages(4, 5000));
  auto m = drive.tcp.Messages();
  EXPECT_EQ(m[0], Bytes({0x14, 0x05, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x01}));
  EXPECT_EQ(m[2], Bytes({0x14, 0x13, 0x00, 0x59, 0xFE, 0xFF, 0xFF, 0xFF, 0x5F}));
  EXPECT_EQ(m[3], Bytes({0x14, 0x19, 0x0D}));

  ASSERT_TRUE(sub.rec.WaitItems(2, 5000));
  auto items = sub.rec.Items();
  EXPECT_EQ(items[0].address, 0x10);
  EXPECT_EQ(items[0].value, -2);
  EXPECT_EQ(items[0].raw.size(), 7u);
  EXPECT_EQ(items[1].value, 0x12345678);
  EXPECT_EQ(items[1].raw.size(), 9u);
}

// The simulated drive refuses (and counts) every message whose length or
// layout it does not expect; a good read after each is still answered.
TEST_F(EthernetLink, TheDriveRejectsMessagesThatDoNotFitTheirCommand) {
  EthDrive drive("d1", "10.77.0.21");
  ASSERT_TRUE(drive.Start(true, false));
  drive.model.AddParam({"p16", 0x0010, 0, false, false, 0, 5, 5});
  LinkPort lp("10.77.0.21");
  Subscription sub(5, 6);
  ASSERT_EQ(lp.port->Open(), 0);
  ASSERT_TRUE(drive.tcp.WaitAccepted(1, 5000));
  auto withX = [](std::vector<uint8_t> m) {
    uint8_t x = 0;
    for (uint8_t b : m) x ^= b;
    m.push_back(x);
    return m;
  };
  const struct {
    const char* what;
    std::vector<uint8_t> msg;
  } cases[] = {
      {"read with a 16-bit value", withX({0x14, 0x05, 0x00, 0x10, 0x00, 0x00})},
      {"read without value", withX({0x14, 0x05, 0x00, 0x10})},
      {"write with three value bytes", withX({0x14, 0x07, 0x00, 0x10, 1, 2, 3})},
      {"stream list with a 16-bit value", withX({0x14, 0x0A, 0x00, 0x10, 0x00, 0x00})},
      {"bare command with a byte", withX({0x14, 0x19, 0x00})},
      {"wrong checksum", Bytes({0x14, 0x05, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x02})},
      {"CAN frame to a drive that is no gateway", withX({0x16, 0x42, 0x03, 0x00, 0x00, 0x00})},
      {"unknown kind", withX({0x15, 0x06, 0x00, 0x10, 0x05, 0x00})},
  };
  long before = drive.tcp.MessagesRejected();
  int answered = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    drive.model.ClearHistory();
    ASSERT_EQ(lp.port->Write(reinterpret_cast<const char*>(c.msg.data()), int(c.msg.size())), int(c.msg.size()));
    EXPECT_EQ(lp.port->SendCommandEx(5, 0x0010, 0), 0);
    ASSERT_TRUE(sub.rec.WaitItems(size_t(++answered), 5000));
    EXPECT_EQ(drive.tcp.MessagesRejected(), before + answered);
    ASSERT_EQ(drive.model.History().size(), 1u);
    EXPECT_EQ(drive.model.History()[0].cmd, 5);
  }
}

TEST_F(EthernetLink, RepliesSplitIntoPiecesArriveWhole) {
  EthDrive drive("d1", "10.77.0.21");
  ASSERT_TRUE(drive.Start(true, false));
  drive.model.AddParam({"p", 0x0103, 0, false, false, 0, 0x0301, 0x0301});  // bytes that need stuffing
  sim::Misbehaviour mis;
  mis.splitFrames = true;
  drive.model.SetMisbehaviour(mis);
  LinkPort lp("10.77.0.21");
  Subscription sub(5);
  ASSERT_EQ(lp.port->Open(), 0);
  for (int i = 0; i < 5; i++) lp.port->SendCommandEx(5, 0x0103, 0);
  ASSERT_TRUE(sub.rec.WaitItems(5, 5000));
  for (const auto& it : sub.rec.Items()) {
    EXPECT_EQ(it.address, 0x0103);
    EXPECT_EQ(it.value, 0x0301);
  }
}

TEST_F(EthernetLink, OpenFailsAgainstSilentAndRefusingAddresses) {
  // 10.77.0.99 is on the bridge's network but nobody has it: no answer.
  {
    LinkPort lp("10.77.0.99");
    auto t0 = Clk::now();
    EXPECT_EQ(lp.port->Open(), -703);
    EXPECT_GE(MsSince(t0), 900);
  }
  // A drive namespace with nothing listening on 50023 refuses.
  DriveNamespace ns("d2", "10.77.0.22");
  ASSERT_TRUE(ns.ok());
  LinkPort lp("10.77.0.22");
  EXPECT_EQ(lp.port->Open(), -1);
}

// A signal that interrupts a connect (a host's timer, a child's end: with
// a send time-out set, the kernel never restarts it) does not end the
// attempt: it is waited for to its time-out, not failed at once.
TEST_F(EthernetLink, ASignalDoesNotCutAConnectShort) {
  struct sigaction quiet {}, old{};
  quiet.sa_handler = [](int) {};
  sigemptyset(&quiet.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &quiet, &old), 0);
  TcpClient client;
  ASSERT_EQ(client.Create(), 0);
  std::atomic<bool> done{false};
  int err = -1;
  auto t0 = Clk::now();
  // 10.77.0.99 is on the bridge's network but nobody has it: no answer.
  std::thread connecting([&] {
    err = client.Connect("10.77.0.99", 50023, 1500);
    done = true;
  });
  while (!done) {
    pthread_kill(connecting.native_handle(), SIGUSR1);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  connecting.join();
  sigaction(SIGUSR1, &old, nullptr);
  EXPECT_EQ(err, EINPROGRESS);
  EXPECT_GE(MsSince(t0), 1400);
}

TEST_F(EthernetLink, GivingUpLeavesNoConnectionBehind) {
  // A listener whose accept queue is full drops the connection request, so
  // the connect is still pending when Open gives up.
  DriveNamespace ns("d3", "10.77.0.23");
  ASSERT_TRUE(ns.ok());
  int listener, filler;
  {
    NetNamespace in(ns.name().c_str());
    ASSERT_TRUE(in.Entered());
    listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(50023);
    a.sin_addr.s_addr = INADDR_ANY;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(listener, 0), 0);
    filler = socket(AF_INET, SOCK_STREAM, 0);
    a.sin_addr.s_addr = inet_addr("127.0.0.1");
    ASSERT_EQ(connect(filler, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  LinkPort lp("10.77.0.23");
  EXPECT_EQ(lp.port->Open(), -703);
  // Make room: a connection request still alive would now complete.
  int first = accept(listener, nullptr, nullptr);
  ASSERT_GE(first, 0);
  timeval tv{3, 0};
  setsockopt(listener, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  int late = accept(listener, nullptr, nullptr);
  if (late >= 0) {
    // If one came up at all, the library has closed it.
    char b;
    setsockopt(late, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    EXPECT_LE(recv(late, &b, 1, 0), 0);
    close(late);
  }
  EXPECT_FALSE(lp.socket->ReceiveThreadRunning());
  close(first);
  close(filler);
  close(listener);
}

TEST_F(EthernetLink, CloseDuringConnectCancelsIt) {
  EthDrive drive("d1", "10.77.0.21");
  ASSERT_TRUE(drive.Start(true, false));
  SPSSocket s;
  unsigned gen = s.Generation();
  s.Close();  // a Close between the attempt's start and its connect
  EXPECT_EQ(s.Connect("10.77.0.21", 50023, gen), -1);
  EXPECT_FALSE(drive.tcp.WaitAccepted(1, 300));
  EXPECT_EQ(s.Connect("10.77.0.21", 50023), 0);
  EXPECT_TRUE(drive.tcp.WaitAccepted(1, 5000));
  EXPECT_EQ(s.Send("\x14\x19\x0D", 3, 0), 1);
  s.Close();
  // Still marked connected: a send after Close fails and says so.
  EXPECT_TRUE(s.IsConnected());
  EXPECT_EQ(s.Send("\x14\x19\x0D", 3, 0), -1);
}

TEST_F(EthernetLink, DriveClosingEndsTheReceiveThreadAndOpenReconnects) {
  EthDrive drive("d1", "10.77.0.21");
  ASSERT_TRUE(drive.Start(true, false));
  drive.model.AddParam({"p", 0x10, 0, false, false, 0, 42, 42});
  LinkPort lp("10.77.0.21");
  Subscription sub(5);
  ASSERT_EQ(lp.port->Open(), 0);
  ASSERT_TRUE(drive.tcp.WaitAccepted(1, 5000));
  drive.tcp.CloseConnection();
  // The thread ends instead of spinning on zero-byte receives.
  auto t0 = Clk::now();
  while (lp.socket->ReceiveThreadRunning() && MsSince(t0) < 5000) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(lp.socket->ReceiveThreadRunning());
  ASSERT_EQ(lp.port->Open(), 0);
  ASSERT_TRUE(drive.tcp.WaitAccepted(2, 5000));
  lp.port->SendCommandEx(5, 0x10, 0);
  ASSERT_TRUE(sub.rec.WaitItems(1, 5000));
  EXPECT_EQ(sub.rec.Items()[0].value, 42);
}

TEST_F(EthernetLink, CloseAndReopenNeverLeavesTwoThreads) {
  EthDrive drive("d1", "10.77.0.21");
  ASSERT_TRUE(drive.Start(true, false));
  drive.model.AddParam({"p", 0x10, 0, false, false, 0, 7, 7});
  LinkPort lp("10.77.0.21");
  Subscription sub(5);
  for (int i = 0; i < 20; i++) {
    ASSERT_EQ(lp.port->Open(), 0);
    lp.port->SendCommandEx(5, 0x10, 0);
    ASSERT_TRUE(sub.rec.WaitItems(size_t(i + 1), 5000)) << i;
    lp.port->Close();
    EXPECT_FALSE(lp.socket->ReceiveThreadRunning());
  }
  // Every reply came exactly once: no second thread read the same stream.
  EXPECT_EQ(sub.rec.Items().size(), 20u);
  // Open on an open port: a new connection replaces the old one.
  ASSERT_EQ(lp.port->Open(), 0);
  ASSERT_EQ(lp.port->Open(), 0);
  lp.port->SendCommandEx(5, 0x10, 0);
  ASSERT_TRUE(sub.rec.WaitItems(21, 5000));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(sub.rec.Items().size(), 21u);
  EXPECT_EQ(lp.socket->ThreadsStarted(), 22);
}

TEST_F(EthernetLink, ResetInTheMiddleOfAStreamIsSurvived) {
  EthDrive drive("d1", "10.77.0.21");
  ASSERT_TRUE(drive.Start(true, false));
  drive.model.AddParam({"p", 0x10, 0, false, false, 0, 9, 9});
  drive.model.SetStreamPeriodMs(1);
  LinkPort lp("10.77.0.21");
  Subscription sub(5);
  ASSERT_EQ(lp.port->Open(), 0);
  lp.port->SendCommandEx(10, 0x10, 0);
  lp.port->SendCommand(2);
  ASSERT_TRUE(sub.rec.WaitItems(20, 5000));
  drive.tcp.ResetConnection();
  auto t0 = Clk::now();
  while (lp.socket->ReceiveThreadRunning() && MsSince(t0) < 5000) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(lp.socket->ReceiveThreadRunning());
  // Sending into the dead link reports nothing and gets nothing.
  size_t before = sub.rec.Items().size();
  EXPECT_EQ(lp.port->SendCommandEx(5, 0x10, 0), 0);
  EXPECT_FALSE(sub.rec.WaitItems(before + 1, 300));
  lp.port->Close();
  ASSERT_EQ(lp.port->Open(), 0);
  lp.port->SendCommand(4);
  lp.port->SendCommandEx(5, 0x10, 0);
  EXPECT_TRUE(sub.rec.WaitItems(before + 1, 5000));
}

TEST_F(EthernetLink, RelayedFramesAreDumpedAndDispatched) {
  EthDrive drive("d1", "10.77.0.21");
  ASSERT_TRUE(drive.Start(true, false));
  LinkPort lp("10.77.0.21");
  Subscription sub(5);  // every reply type: nothing but the two frames may come
  ASSERT_EQ(lp.port->Open(), 0);
  ASSERT_TRUE(drive.tcp.WaitAccepted(1, 5000));
  std::string path = "/tmp/vexo_eth_link_dump_" + std::to_string(getpid()) + ".txt";
  ASSERT_EQ(lp.port->StartDump(path.c_str()), 0);
  drive.tcp.SendMessage(Bytes({0x17, 0x90, 0x03, 0x00, 0x00, 0x05, 0x06, 0x00, 0x10, 0x05, 0x00, 0x92}));
  // 0x09 messages and empty frames never reach the port.
  drive.tcp.SendMessage(Bytes({0x09, 0x01, 0x02}));
  drive.tcp.SendBytes(Bytes({0x01, 0x03}));
  drive.tcp.SendMessage(Bytes({0x17, 0x00, 0x85, 0x03, 0x80, 0x02, 0x06, 0x01, 0x14}));
  ASSERT_TRUE(sub.rec.WaitItems(2, 5000));
  lp.port->StopDump();
  auto items = sub.rec.Items();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].raw, Bytes({0x17, 0x90, 0x03, 0x00, 0x00, 0x05, 0x06, 0x00, 0x10, 0x05, 0x00, 0x92}));
  EXPECT_EQ(items[1].raw, Bytes({0x17, 0x00, 0x85, 0x03, 0x80, 0x02, 0x06, 0x01, 0x14}));
  FILE* f = fopen(path.c_str(), "r");
  ASSERT_NE(f, nullptr);
  char text[256] = {};
  size_t n = fread(text, 1, sizeof text - 1, f);
  fclose(f);
  EXPECT_EQ(std::string(text, n), " 390  6  0 10  5  0 \n80038500  6  1 \n");
  unlink(path.c_str());
}

TEST_F(EthernetLink, EveryMessageOfAFullChunkIsDelivered) {
  EthDrive drive("d1", "10.77.0.21");
  ASSERT_TRUE(drive.Start(true, false));
  LinkPort lp("10.77.0.21");
  Subscription sub(5, 15);
  ASSERT_EQ(lp.port->Open(), 0);
  ASSERT_TRUE(drive.tcp.WaitAccepted(1, 5000));
  // 150 frames of 5 bytes (01 15 0F 1A 5A 03: a short wait-step event, its
  // checksum 0x1A stuffed) in one send of 900 bytes: more than 100 messages
  // in one chunk, none lost.
  std::vector<uint8_t> bytes;
  for (int i = 0; i < 150; i++) {
    auto f = sim::EthernetFrontEnd::Frame(Bytes({0x15, 0x0F, 0x1A}));
    bytes.insert(bytes.end(), f.begin(), f.end());
  }
  ASSERT_EQ(bytes.size(), 900u);
  drive.tcp.SendBytes(bytes);
  EXPECT_TRUE(sub.rec.WaitItems(150, 5000));
  EXPECT_EQ(sub.rec.Items().size(), 150u);
}

// A handler that acts on the link from inside a dispatch, on the socket's
// receive thread, as a host callback may: on the first reply it runs
// `action`, then records every reply.
class ActingHandler : public ReplyRecorder {
 public:
  std::function<void()> action;
  std::atomic<bool> acted{false};
  Event done{true, false};
  void OnData(int slot, int address, double value, const unsigned char* raw, int rawLength) override {
    if (!acted.exchange(true)) {
      action();
      done.Set();
    }
    ReplyRecorder::OnData(slot, address, value, raw, rawLength);
  }
};

std::vector<uint8_t> TwoRepliesInOneChunk(int first, int second) {
  std::vector<uint8_t> bytes;
  for (int v : {first, second}) {
    std::vector<uint8_t> m = Bytes({0x15, 0x06, 0x00, 0x10, v, 0x00});
    uint8_t x = 0;
    for (uint8_t b : m) x ^= b;
    m.push_back(x);
    auto f = sim::EthernetFrontEnd::Frame(m);
    bytes.insert(bytes.end(), f.begin(), f.end());
  }
  return bytes;
}

// The receive loop's own decode step, fed from a byte source in pieces that
// cut frames (and a stuffed byte) apart: every reply arrives whole, once.
TEST_F(EthernetLink, ReceivePathFedFromAByteSource) {
  LinkPort lp("10.77.0.21");
  Subscription sub(5);
  lp.socket->SetConsumer(lp.port);
  struct Source {
    std::vector<uint8_t> bytes;
    size_t at = 0;
  } source{TwoRepliesInOneChunk(5, 0x1A)};
  lp.socket->ReceiveFrom(
      [](void* context, uint8_t* dest, int room) {
        auto& src = *static_cast<Source*>(context);
        int n = int(std::min<size_t>({3, src.bytes.size() - src.at, size_t(room)}));
        memcpy(dest, src.bytes.data() + src.at, size_t(n));
        src.at += size_t(n);
        return n;
      },
      &source);
  lp.socket->SetConsumer(nullptr);
  auto items = sub.rec.Items();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].value, 5);
  EXPECT_EQ(items[1].value, 0x1A);
  for (const auto& it : items) EXPECT_EQ(it.address, 0x10);
}

TEST_F(EthernetLink, OpenFromInsideADispatchReconnects) {
  EthDrive drive("d1", "10.77.0.21");
  ASSERT_TRUE(drive.Start(true, false));
  drive.model.AddParam({"p", 0x10, 0, false, false, 0, 42, 42});
  LinkPort lp("10.77.0.21");
  ActingHandler h;
  std::atomic<int> reopened{99};
  h.action = [&] { reopened = lp.port->Open(); };
  Requests::Request* r = PendingRequests.Register(-1, -1, &h, 5);
  ASSERT_EQ(lp.port->Open(), 0);
  lp.port->SendCommandEx(5, 0x10, 0);
  // The receive thread must not wait for itself through the connect.
  ASSERT_TRUE(h.done.Wait(5000));
  EXPECT_EQ(reopened.load(), 0);
  EXPECT_TRUE(drive.tcp.WaitAccepted(2, 5000));
  lp.port->SendCommandEx(5, 0x10, 0);
  ASSERT_TRUE(h.WaitItems(2, 5000));
  EXPECT_EQ(h.Items()[1].value, 42);
  PendingRequests.Remove(r);
}

TEST_F(EthernetLink, CloseFromInsideADispatchStopsTheOldConnection) {
  EthDrive drive("d1", "10.77.0.21");
  ASSERT_TRUE(drive.Start(true, false));
  drive.model.AddParam({"p", 0x10, 0, false, false, 0, 42, 42});
  LinkPort lp("10.77.0.21");
  ActingHandler h;
  Event closed{true, false}, reopened{true, false};
  // The old receive thread closes its own link and stays in the dispatch
  // until a new connection runs beside it.
  h.action = [&] {
    lp.port->Close();
    closed.Set();
    reopened.Wait(5000);
  };
  Requests::Request* r = PendingRequests.Register(6, -1, &h, 5);
  ASSERT_EQ(lp.port->Open(), 0);
  ASSERT_TRUE(drive.tcp.WaitAccepted(1, 5000));
  drive.tcp.SendBytes(TwoRepliesInOneChunk(1, 2));
  ASSERT_TRUE(closed.Wait(5000));
  ASSERT_EQ(lp.port->Open(), 0);
  ASSERT_TRUE(drive.tcp.WaitAccepted(2, 5000));
  reopened.Set();
  // The old thread records its reply once it leaves the action; wait for
  // it so the new reply cannot overtake it.
  ASSERT_TRUE(h.WaitItems(1, 5000));
  // The rest of the old connection's chunk is not delivered; the new
  // connection works.
  lp.port->SendCommandEx(5, 0x10, 0);
  ASSERT_TRUE(h.WaitItems(2, 5000));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto items = h.Items();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].value, 1);
  EXPECT_EQ(items[1].value, 42);
  PendingRequests.Remove(r);
}


// A recorder that also notes the thread of each reply.
class ThreadNoting : public ReplyRecorder {
 public:
  void OnData(int slot, int address, double value, const unsigned char* raw, int rawLength) override {
    {
      std::lock_guard<std::mutex> g(m);
      threads.push_back(std::this_thread::get_id());
    }
    ReplyRecorder::OnData(slot, address, value, raw, rawLength);
  }
  std::mutex m;
  std::vector<std::thread::id> threads;
};

std::vector<uint8_t> Reply16(int address, int value) {
  std::vector<uint8_t> m = Bytes({0x15, 0x06, address >> 8, address & 0xFF, value & 0xFF, (value >> 8) & 0xFF});
  uint8_t x = 0;
  for (uint8_t b : m) x ^= b;
  m.push_back(x);
  return sim::EthernetFrontEnd::Frame(m);
}

bool WaitHostReceiving(SPSSocket* socket, int timeoutMs = 5000) {
  auto deadline = Clk::now() + std::chrono::milliseconds(timeoutMs);
  while (!socket->HostReceiving()) {
    if (Clk::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A host thread waiting for its reply receives on its own thread: it takes
// its reply, and every other reply in the same chunk still reaches its
// handler on the receive thread, in order, none lost.
TEST_F(EthernetLink, AHostReceivingKeepsOthersRepliesOnTheReceiveThread) {
  EthDrive drive("d1", "10.77.0.21");
  ASSERT_TRUE(drive.Start(true, false));
  LinkPort lp("10.77.0.21");
  ThreadNoting others;
  Requests::Request* stream = PendingRequests.Register(6, 0x50, &others, 5);
  ASSERT_EQ(lp.port->Open(), 0);
  ASSERT_TRUE(drive.tcp.WaitAccepted(1, 5000));
  constexpr int kRounds = 20;
  for (int round = 0; round < kRounds; round++) {
    ReplyRecorder mine;
    Requests::Request* r = PendingRequests.Register(6, 0x60, &mine, 5);
    std::thread peer([&] {
      // Sent anyway when the receive thread still had the line: the
      // reply then comes by hand-over, and must be right all the same.
      WaitHostReceiving(lp.socket, 500);
      std::vector<uint8_t> chunk;
      for (auto part : {Reply16(0x50, 2 * round), Reply16(0x60, 100 + round), Reply16(0x50, 2 * round + 1)})
        chunk.insert(chunk.end(), part.begin(), part.end());
      drive.tcp.SendBytes(chunk);
    });
    EXPECT_TRUE(lp.port->WaitReply(r, 5000));
    peer.join();
    PendingRequests.Remove(r);
    ASSERT_EQ(mine.Items().size(), 1u);
    EXPECT_EQ(mine.Items()[0].value, 100 + round);
    ASSERT_TRUE(others.WaitItems(size_t(2 * round + 2), 5000));
  }
  auto items = others.Items();
  ASSERT_EQ(items.size(), size_t(2 * kRounds));
  for (int i = 0; i < 2 * kRounds; i++) EXPECT_EQ(items[size_t(i)].value, i);
  {
    std::lock_guard<std::mutex> g(others.m);
    for (auto id : others.threads) EXPECT_NE(id, std::this_thread::get_id());
  }
  EXPECT_FALSE(lp.socket->HostReceiving());
  PendingRequests.Remove(stream);
}

// The host takes the receiving over before it sends, so even a reply that
// is there before its send returns reaches it directly, never by way of the
// receive thread; a send that fails gives the receiving back at once.
TEST_F(EthernetLink, SendAndWaitReplyTakesTheReceivingBeforeItSends) {
  EthDrive drive("d1", "10.77.0.21");
  ASSERT_TRUE(drive.Start(true, false));
  LinkPort lp("10.77.0.21");
  ThreadNoting mine, later;
  Requests::Request* r = PendingRequests.Register(6, 0x60, &mine, 5);
  Requests::Request* unsent = PendingRequests.Register(6, 0x61, &later, 5);
  ASSERT_EQ(lp.port->Open(), 0);
  ASSERT_TRUE(drive.tcp.WaitAccepted(1, 5000));
  bool heldWhileSending = false;
  EXPECT_TRUE(lp.port->SendAndWaitReply(
      r,
      [&] {
        heldWhileSending = lp.socket->HostReceiving();
        drive.tcp.SendBytes(Reply16(0x60, 7));
        return true;
      },
      5000));
  EXPECT_TRUE(heldWhileSending);
  ASSERT_EQ(mine.Items().size(), 1u);
  EXPECT_EQ(mine.threads, std::vector<std::thread::id>{std::this_thread::get_id()});

  EXPECT_FALSE(lp.port->SendAndWaitReply(unsent, [] { return false; }, 20000));
  EXPECT_FALSE(lp.socket->HostReceiving());
  drive.tcp.SendBytes(Reply16(0x61, 9));
  ASSERT_TRUE(later.WaitItems(1, 5000));
  EXPECT_NE(later.threads[0], std::this_thread::get_id());
  PendingRequests.Remove(r);
  PendingRequests.Remove(unsent);
}

// Closing the link while a host thread receives ends that wait at once; the
// link connects again and works.
TEST_F(EthernetLink, CloseWhileAHostReceives) {
  EthDrive drive("d1", "10.77.0.21");
  ASSERT_TRUE(drive.Start(true, false));
  drive.model.AddParam({"p", 0x10, 0, false, false, 0, 42, 42});
  LinkPort lp("10.77.0.21");
  ReplyRecorder mine;
  Requests::Request* r = PendingRequests.Register(6, 0x60, &mine, 5);
  ASSERT_EQ(lp.port->Open(), 0);
  std::atomic<bool> got{true};
  std::thread host([&] { got = lp.port->WaitReply(r, 20000); });
  ASSERT_TRUE(WaitHostReceiving(lp.socket));
  auto closedAt = Clk::now();
  EXPECT_EQ(lp.port->Close(), 0);
  host.join();
  EXPECT_FALSE(got.load());
  EXPECT_LT(MsSince(closedAt), 10000);
  PendingRequests.Remove(r);
  Subscription sub(5, 6);
  ASSERT_EQ(lp.port->Open(), 0);
  lp.port->SendCommandEx(5, 0x10, 0);
  ASSERT_TRUE(sub.rec.WaitItems(1, 5000));
  EXPECT_EQ(sub.rec.Items()[0].value, 42);
}

}  // namespace
