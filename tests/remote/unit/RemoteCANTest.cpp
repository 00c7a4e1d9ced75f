// The remote channel against Channel servants in this process (on loopback,
// inside the namespace runner), the wire form of its records, and the
// channel table.
#include <gtest/gtest.h>
#include <omniORB4/CORBA.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "core/Device.h"
#include "core/DeviceTable.h"
#include "core/RequestRegistry.h"
#include "remote/RemoteCAN.h"
#include "remote/RemoteChannelTable.h"
#include "tests/can/CanTestSupport.h"
#include "tests/remote/RecordingChannel.h"
#include "tests/support/WaitFor.h"
#include "transport/can/PortCAN.h"
#include "vexo.h"

namespace {
CORBA::ORB_ptr orb = nullptr;
PortableServer::POA_ptr poa = nullptr;

CORBA::ORB_ptr Orb() {
  if (!orb) {
    const char* opts[][2] = {{"endPoint", "giop:tcp:127.0.0.1:"},
                             {"clientCallTimeOutPeriod", "2000"},
                             {"clientConnectTimeOutPeriod", "2000"},
                             {nullptr, nullptr}};
    int argc = 1;
    char arg0[] = "remote_tests";
    char* argv[] = {arg0, nullptr};
    orb = CORBA::ORB_init(argc, argv, "", opts);
    CORBA::Object_var obj = orb->resolve_initial_references("RootPOA");
    poa = PortableServer::POA::_narrow(obj);
    poa->the_POAManager()->activate();
  }
  return orb;
}

// A servant of this process and its reference (the servant lives on).
struct Served {
  RecordingChannel* servant;
  VexoTransServer::Channel_var ref;
};
Served Serve() {
  Orb();
  Served s;
  s.servant = new RecordingChannel;
  PortableServer::ObjectId_var id = poa->activate_object(s.servant);
  CORBA::Object_var obj = poa->id_to_reference(id);
  s.ref = VexoTransServer::Channel::_narrow(obj);
  return s;
}

std::vector<uint8_t> Bytes(cdrMemoryStream& s) {
  const uint8_t* p = static_cast<const uint8_t*>(s.bufPtr());
  return std::vector<uint8_t>(p, p + s.bufSize());
}

TEST(RemoteWireForm, MessagesEncodeAsLittleEndianCDR) {
  VexoTransServer::CANMessage m = Message(0x347, {0x05, 0x00, 0x35});
  cdrMemoryStream one(0, true);
  m >>= one;
  const std::vector<uint8_t> want = {0x47, 0x03, 0x00, 0x00, 0x05, 0x00, 0x35, 0, 0, 0, 0, 0, 0x03};
  EXPECT_EQ(want, Bytes(one));

  VexoTransServer::CANMessageList list;
  list.length(2);
  list[0] = m;
  list[1] = Message(0x3A1, {6, 1, 2}, 3);
  cdrMemoryStream two(0, true);
  list >>= two;
  std::vector<uint8_t> b = Bytes(two);
  ASSERT_GE(b.size(), 4u + 16 + 13);
  EXPECT_EQ(2, b[0]);
  EXPECT_EQ(0x47, b[4]);
  // The second id starts 16 bytes after the first (3 bytes of padding).
  EXPECT_EQ(0xA1, b[20]);
  EXPECT_EQ(0x03, b[21]);

  // And back: a list read from those bytes is the list written.
  cdrMemoryStream in(two);
  VexoTransServer::CANMessageList back;
  back <<= in;
  ASSERT_EQ(2u, back.length());
  EXPECT_EQ(0x3A1, back[1].id);
}

TEST(RemoteCopy, TakesAtMostTheRoomAndEightBytesEach) {
  struct Case {
    int messages, room, length, copied, len;
  } const cases[] = {
      {2, 5, 3, 2, 3},     // fewer than offered
      {5, 2, 5, 2, 5},     // more than offered: the rest dropped
      {1, 1, 200, 0, 0},   // a length above 8: no CAN frame, skipped
      {2, 2, 9, 0, 0},     // one byte too many is as bad
      {0, 4, 0, 0, 0},
      {1, 0, 1, 0, 0},
  };
  for (const Case& c : cases) {
    VexoTransServer::CANMessageList list;
    list.length(CORBA::ULong(c.messages));
    for (int i = 0; i < c.messages; i++)
      list[CORBA::ULong(i)] = Message(0x380 + i, {uint8_t(i), 1, 2, 3, 4, 5, 6, 7}, c.length);
    CANPacket out[6];
    memset(out, 0xEE, sizeof out);
    int n = RemoteCAN::CopyMessages(list, out, c.room);
    EXPECT_EQ(c.copied, n);
    for (int i = 0; i < n; i++) {
      EXPECT_EQ(uint32_t(0x380 + i), out[i].id);
      EXPECT_EQ(c.len, out[i].len);
      if (c.len > 0) {
        EXPECT_EQ(i, out[i].data[0]);
      }
      EXPECT_EQ(0xEE, out[i].flags);  // untouched
    }
    EXPECT_EQ(0xEE, out[n].len);  // nothing beyond
  }
}

TEST(RemoteCANChannel, SendsFramesAsServerMessages) {
  Served s = Serve();
  RemoteCAN ch(0, s.ref);
  const uint8_t probe[3] = {0x05, 0x00, 0x35};
  const uint8_t twelve[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  const uint8_t start[2] = {7, 1};
  struct Case {
    std::function<int()> send;
    int id, length;
    std::vector<uint8_t> data;
  } const cases[] = {
      {[&] { return ch.Send(7, probe, 3); }, 0x347, 3, {5, 0, 0x35}},
      {[&] { return ch.Send(9, probe, 3); }, 0x341, 3, {5, 0, 0x35}},  // node 9 addresses node 1
      {[&] { return ch.SendRaw(18, 7, start, 2); }, 0x487, 2, {7, 1}},
      {[&] { return ch.SendRaw(18, 3, start, 2); }, 0x483, 2, {7, 1}},
      {[&] { return ch.SendRaw(18, 12, start, 2); }, 0x484, 2, {7, 1}},  // node 12 addresses node 4
      {[&] { return ch.SendRaw(29, 2, probe, 3); }, 0x742, 3, {5, 0, 0x35}},
      {[&] { return ch.SendRaw(30, 5, probe, 3); }, 0x785, 3, {5, 0, 0x35}},
      {[&] { return ch.SendRaw(40, 1, start, 2); }, 0xA01, 2, {7, 1}},  // the function is not masked
      {[&] { return ch.Send(2, twelve, 12); }, 0x342, 8, {1, 2, 3, 4, 5, 6, 7, 8}},
  };
  for (const Case& c : cases) {
    s.servant->ClearWritten();
    ASSERT_EQ(0, c.send());
    auto w = s.servant->Written();
    ASSERT_EQ(1u, w.size());
    EXPECT_EQ(c.id, w[0].id);
    EXPECT_EQ(c.length, w[0].length);
    EXPECT_EQ(0, memcmp(c.data.data(), w[0].data, c.data.size()));
  }
  char name[32], desc[32];
  ch.GetName(name);
  ch.GetDescription(desc);
  EXPECT_STREQ("VTS:0", name);
  EXPECT_STREQ("VTS", desc);
  RemoteCAN third(3, s.ref);
  third.GetName(name);
  EXPECT_STREQ("VTS:3", name);
}

TEST(RemoteCANChannel, PollsFromTheStartAndNotWhileClosed) {
  Served s = Serve();
  Collector any(6, 0x123, 256);  // no device has the node: slot 256
  RemoteCAN ch(0, s.ref);
  ASSERT_TRUE(s.servant->WaitReads(0, 2));  // polled before any Open
  ch.Close();
  long before = s.servant->Reads();
  s.servant->Queue(Message((14 << 6) | (2 << 3), {6, 0x01, 0x23, 0x2A, 0}));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // several inactive checks
  EXPECT_LE(s.servant->Reads(), before + 1);  // one already under way at most
  EXPECT_TRUE(any.Replies().empty());
  ch.Open();
  ASSERT_TRUE(any.WaitFor(1));
  EXPECT_EQ(42, any.Replies()[0].value);
}

// After a poll that brought at most one frame the receive thread waits 1 ms
// before the next: an idle channel is polled at most once a millisecond,
// yet polled all along.
TEST(RemoteCANChannel, AnIdleChannelIsPolledOncePerMillisecondAtMost) {
  Served s = Serve();
  RemoteCAN ch(0, s.ref);
  ASSERT_TRUE(s.servant->WaitReads(0, 2));
  const auto t0 = std::chrono::steady_clock::now();
  const long r0 = s.servant->Reads();
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  const long polls = s.servant->Reads() - r0;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_LE(polls, ms + 2);
  EXPECT_GE(polls, 100);
}

// A poll under way when the channel closes brings what the server answered
// meanwhile: nothing of it reaches a handler while the channel is closed,
// and all of it once it is opened again.
TEST(RemoteCANChannel, APollUnderWayAtCloseHoldsItsFramesUntilOpen) {
  Served s = Serve();
  Collector any(6, 0x123, 256);  // no device has the node: slot 256
  RemoteCAN ch(0, s.ref);
  s.servant->HoldReads();
  ASSERT_TRUE(s.servant->WaitEntered(s.servant->Entered() + 1));
  ch.Close();
  s.servant->Queue(Message((14 << 6) | (2 << 3), {6, 0x01, 0x23, 0x2A, 0}));
  const long served = s.servant->Reads();
  s.servant->ReleaseReads();
  ASSERT_TRUE(s.servant->WaitReads(served, 1));
  EXPECT_EQ(0u, s.servant->Queued());  // the held poll took it
  EXPECT_FALSE(any.WaitFor(1, 300));
  ch.Open();
  ASSERT_TRUE(any.WaitFor(1));
  EXPECT_EQ(42, any.Replies()[0].value);
}

// A reply is dispatched under the slot of the device with that node on the
// receiving channel; a same-numbered node on another channel never gets it.
TEST(RemoteCANChannel, RoutesRepliesByChannelAndNode) {
  DeviceTable::RetireAll();
  Served a = Serve(), b = Serve();
  RemoteCAN chA(0, a.ref), chB(1, b.ref);
  Device* dev = new Device(0, (std::string(CAN_FIXTURES) + "/tree*.dev").c_str());
  dev->BindPort(new PortCAN(5, &chA));
  DeviceTable::Place(0, dev);
  Collector slot0(6, 0x123, 0), any(6, 0x123, 256);

  b.servant->Queue(Message((14 << 6) | (5 << 3), {6, 0x01, 0x23, 0xFE, 0xFF}));
  ASSERT_TRUE(any.WaitFor(1));
  EXPECT_EQ(-2, any.Replies()[0].value);
  EXPECT_TRUE(slot0.Replies().empty());

  // Function 13 counts as a reply too; 12 and 18 change nothing; a short
  // reply carries the type alone.
  a.servant->Queue(Message((12 << 6) | (5 << 3), {6, 0x01, 0x23, 1, 0}));
  a.servant->Queue(Message((18 << 6) | (5 << 3), {6, 0x01, 0x23, 2, 0}));
  a.servant->Queue(Message((13 << 6) | (5 << 3), {6, 0x01, 0x23, 3, 0}));
  ASSERT_TRUE(slot0.WaitFor(1));
  EXPECT_EQ(3, slot0.Replies()[0].value);
  EXPECT_EQ(1u, any.Replies().size());
  // A value one byte short of gain's 16 bits is dropped, and so is a
  // message announcing 200 bytes; an eight-byte reply is read at gain's
  // width, as is a whole reply after it.
  a.servant->Queue(Message((14 << 6) | (5 << 3), {6, 0x01, 0x23, 9}));
  a.servant->Queue(Message((14 << 6) | (5 << 3), {6, 0x01, 0x23, 0x09, 0x00, 0, 0, 0}, 200));
  a.servant->Queue(Message((14 << 6) | (5 << 3), {6, 0x01, 0x23, 0xFC, 0xFF, 1, 0, 0}));
  a.servant->Queue(Message((14 << 6) | (5 << 3), {6, 0x01, 0x23, 5, 0}));
  ASSERT_TRUE(slot0.WaitFor(3));
  EXPECT_EQ(-4, slot0.Replies()[1].value);
  EXPECT_EQ(5, slot0.Replies()[2].value);
  DeviceTable::RetireAll();
}

// Notes the thread each reply reaches it on.
class ThreadNoting : public Requests::RequestHandler {
 public:
  void OnData(int, int, double v, const unsigned char*, int) override {
    std::lock_guard<std::mutex> g(mutex);
    values.push_back(v);
    threads.push_back(std::this_thread::get_id());
  }
  std::mutex mutex;
  std::vector<double> values;
  std::vector<std::thread::id> threads;
};

// A host thread reading a node on a remote channel polls for its own reply
// while the receive thread is idle: its reply reaches it on its own thread,
// and a reply for another node that comes with it is put aside and reaches
// its handler on the receive thread, none lost.
TEST(RemoteCANChannel, AHostThreadPollsForItsOwnReply) {
  DeviceTable::RetireAll();
  Served s = Serve();
  RemoteCAN ch(0, s.ref);
  Device* dev = new Device(0, (std::string(CAN_FIXTURES) + "/tree*.dev").c_str());
  PortCAN* port = new PortCAN(5, &ch);
  dev->BindPort(port);
  DeviceTable::Place(0, dev);
  Collector other(6, 0x124, 256);  // node 3 has no device: slot 256
  s.servant->AnswerWrites({Message((14 << 6) | (3 << 3), {6, 0x01, 0x24, 7, 0}),
                           Message((14 << 6) | (5 << 3), {6, 0x01, 0x23, 9, 0})});
  // The receive thread may be polling when a read starts (it then hands the
  // reply over, which must work as well): tried until a read polled itself.
  // After a handed-over reply the receive thread polls back to back for the
  // reply window, so the next try waits until it is idle again.
  int tries = 0, direct = 0;
  for (; tries < 200 && direct == 0; tries++) {
    ASSERT_TRUE(WaitFor([&] { return !ch.ReplyDue(); }));
    ThreadNoting mine;
    Requests::Request* r = PendingRequests.Register(6, 0x123, &mine, 0);
    bool polled = false;
    auto send = [&] {
      polled = ch.HostPolling();
      return port->SendCommandEx(5, 0x123, 0) == 0;
    };
    EXPECT_TRUE(port->SendAndWaitReply(r, send, 5000));
    PendingRequests.Remove(r);
    std::lock_guard<std::mutex> g(mine.mutex);
    ASSERT_EQ(mine.values, std::vector<double>{9});
    if (!polled) continue;
    direct++;
    EXPECT_EQ(mine.threads[0], std::this_thread::get_id());
  }
  EXPECT_EQ(direct, 1);
  ASSERT_TRUE(other.WaitFor(size_t(tries)));
  for (const Collector::Reply& reply : other.Replies()) EXPECT_EQ(7, reply.value);
  EXPECT_FALSE(ch.HostPolling());
  DeviceTable::RetireAll();
}

// A reference whose server does not exist: every call raises a system
// exception.
VexoTransServer::Channel_ptr DeadChannel() {
  CORBA::Object_var obj = Orb()->string_to_object("corbaloc:iiop:127.0.0.1:9/VexoChannel");
  return VexoTransServer::Channel::_unchecked_narrow(obj);
}

TEST(RemoteCANChannel, FailedCallsGiveCodesAndDoNotSpin) {
  VexoTransServer::Channel_var dead = DeadChannel();
  RemoteCAN ch(0, dead);
  const uint8_t probe[3] = {0x05, 0x00, 0x35};
  EXPECT_EQ(VEXO_ERR_NO_REPLY, ch.Send(7, probe, 3));
  EXPECT_EQ(VEXO_ERR_NO_REPLY, ch.SendRaw(18, 7, probe, 2));
  CANPacket out[4];
  int count = 4;
  EXPECT_EQ(VEXO_ERR_TRANSPORT, ch.Read(out, &count));
  EXPECT_EQ(4, count);
  // The receive thread pauses after each failed Read: a spinning one would
  // fail thousands of times a second against a refused connection.
  auto t0 = std::chrono::steady_clock::now();
  long f0 = ch.FailedReads();
  while (ch.FailedReads() < f0 + 5 && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(10))
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  long failed = ch.FailedReads() - f0;
  ASSERT_GE(failed, 5);
  EXPECT_LT(failed / seconds, 50.0);
}

TEST(RemoteChannelTable, KeepsAtMost52AndRetiresTheEarlierChannels) {
  Served s = Serve();
  VexoTransServer::ChannelList list;
  list.length(60);
  for (CORBA::ULong i = 0; i < 60; i++) list[i] = VexoTransServer::Channel::_duplicate(s.ref);
  RemoteChannelTable table;
  EXPECT_EQ(52, table.Replace(list));
  EXPECT_EQ(52, table.Count());
  EXPECT_EQ(nullptr, table.At(52));
  char name[32];
  table.At(51)->GetName(name);
  EXPECT_STREQ("VTS:51", name);

  // After a replacement the old channels read no more: only the new one
  // polls the servant.
  Served t = Serve();
  VexoTransServer::ChannelList one;
  one.length(1);
  one[0] = VexoTransServer::Channel::_duplicate(t.ref);
  EXPECT_EQ(1, table.Replace(one));
  long frozen = s.servant->Reads();
  ASSERT_TRUE(t.servant->WaitReads(t.servant->Reads(), 5));
  EXPECT_EQ(frozen, s.servant->Reads());
  table.Clear();
  EXPECT_EQ(0, table.Count());
}
}  // namespace
