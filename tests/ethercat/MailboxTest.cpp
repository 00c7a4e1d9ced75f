// The VoE mailbox: drive-command bytes, report parsing, the queue and the
// mailbox thread, against the simulator's slaves without a network.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/Param.h"
#include "core/ParamTable.h"
#include "core/RequestHandler.h"
#include "core/RequestRegistry.h"
#include "ethercat/PortEtherCAT.h"
#include "ethercat/VoEMessage.h"
#include "platform/Clock.h"
#include "tests/ethercat/SegmentFixture.h"
#include "tests/ethercat/SegmentLoop.h"
#include "tests/support/Hex.h"

namespace {

// Copies from up to but not including to, so Slice(m, 12, 21) gives bytes 12 to 20.
std::vector<uint8_t> Slice(const uint8_t* m, int from, int to) { return std::vector<uint8_t>(m + from, m + to); }

class MailboxTest : public SegmentTest {
 protected:
  // Two simulated slaves, and after each test every slave must show no refused message.
  MailboxTest() : SegmentTest(2, /*checkRefusals=*/true) {}
  void SetUp() override {
    SegmentTest::SetUp();
    // The base SetUp asserts the enumerator counted both slaves; nothing more is set up when it
    // did not.
    if (HasFatalFailure()) return;
    for (uint16_t k = 1; k <= 2; k++) {
      // Port k addresses station k, so Port(0) is station 1 and Port(1) station 2; each is
      // AddRef'd and handed to the master, which drops them in ReleaseSlaves at TearDown.
      PortEtherCAT* p = new PortEtherCAT(&seg.loop->master, k);
      p->AddRef();
      seg.loop->master.AddSlave(p);
    }
    // Forgets the frames sent while ports were added, so each test sees only its own.
    seg.loop->ClearSent();
  }
  // Zero-based index into the master's slave list, in the order added.
  PortEtherCAT* Port(int i) { return seg.loop->master.Slaves()[size_t(i)]; }
};

struct CommandCase {
  const char* what;
  std::function<void(PortEtherCAT&)> send;
  // Expected bytes 12 to 20 of the 128-byte mailbox message.
  std::vector<uint8_t> bytes12to20;
};

TEST_F(MailboxTest, DriveCommandBytes) {
  const CommandCase cases[] = {
      {"SendCommandEx(5, 0x0123, 0)", [](PortEtherCAT& p) { p.SendCommandEx(5, 0x0123, 0); },
       {0x02, 0x05, 0x01, 0x23, 0x00, 0x00, 0x00, 0x00, 0x00}},
      {"WriteShort(0x1234, -1, noSave)", [](PortEtherCAT& p) { p.WriteShort(0x1234, -1, true); },
       {0x02, 0x13, 0x12, 0x34, 0xFF, 0xFF, 0x00, 0x00, 0x00}},
      {"WriteLong(0x1234, -1, noSave)", [](PortEtherCAT& p) { p.WriteLong(0x1234, -1, true); },
       {0x02, 0x13, 0x12, 0x34, 0xFF, 0xFF, 0xFF, 0xFF, 0x00}},
      {"WriteShort(0x1234, 5, save)", [](PortEtherCAT& p) { p.WriteShort(0x1234, 5, false); },
       {0x02, 0x07, 0x12, 0x34, 0x05, 0x00, 0x00, 0x00, 0x00}},
      {"SendCommand(25)", [](PortEtherCAT& p) { p.SendCommand(25); },
       {0x02, 0x19, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
  };
  for (const CommandCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Cleared per case so MailboxWrites finds only this case's write; the command is queued first
    // and sent once the thread runs.
    seg.loop->ClearSent();
    c.send(*Port(1));
    seg.loop->master.StartThread();
    std::vector<std::vector<uint8_t>> writes;
    // Polls up to about 2000 × 1 ms for the mailbox thread to send the write.
    for (int i = 0; i < 2000 && writes.empty(); i++) {
      writes = MailboxWrites(seg.loop->Sent());
      if (writes.empty()) Clock::SleepMs(1);
    }
    seg.loop->master.StopThread();
    ASSERT_EQ(1u, writes.size());
    const uint8_t* m = writes[0].data();
    // The first 12 bytes are the same for every command: length 0x16 = 22, address 1, VoE, vendor
    // 0x703 and type 1.
    EXPECT_EQ(Hex({0x16, 0x00, 0x01, 0x00, 0x00, 0x0F, 0x03, 0x07, 0x00, 0x00, 0x01, 0x00}), Hex(Slice(m, 0, 12)));
    EXPECT_EQ(Hex(c.bytes12to20), Hex(Slice(m, 12, 21)));
    // The write goes to the port's station.
    auto sent = seg.loop->Sent();
    for (const auto& f : sent) {
      // Frames with command 5 to offset 0x1000, as MailboxWrites picks them, must carry ADP 2, the
      // station of Port(1).
      if (f[16] == 5 && f[20] == 0 && f[21] == 0x10) {
        EXPECT_EQ(2, f[18]);
      }
    }
  }
}

TEST_F(MailboxTest, QueuedCommandsLeaveOldestFirstOnePerPass) {
  // Both commands are queued before the thread starts; byte 14, the high byte of 0x0A0A and
  // 0x0B0B, tells them apart.
  Port(0)->SendCommandEx(5, 0x0A0A, 1);
  Port(0)->SendCommandEx(5, 0x0B0B, 2);
  seg.loop->master.StartThread();
  std::vector<std::vector<uint8_t>> writes;
  for (int i = 0; i < 2000 && writes.size() < 2; i++) {
    writes = MailboxWrites(seg.loop->Sent());
    if (writes.size() < 2) Clock::SleepMs(1);
  }
  seg.loop->master.StopThread();
  ASSERT_EQ(2u, writes.size());
  EXPECT_EQ(0x0A, writes[0][14]);
  EXPECT_EQ(0x0B, writes[1][14]);
}

TEST_F(MailboxTest, ClosedSlavesAreNotPolledOpenOnesAre) {
  seg.loop->master.StartThread();
  // With no slave open, 50 ms of running must produce no mailbox write.
  Clock::SleepMs(50);
  EXPECT_TRUE(MailboxWrites(seg.loop->Sent()).empty());
  Port(1)->Open();
  std::vector<std::vector<uint8_t>> writes;
  for (int i = 0; i < 2000 && writes.empty(); i++) {
    writes = MailboxWrites(seg.loop->Sent());
    if (writes.empty()) Clock::SleepMs(1);
  }
  seg.loop->master.StopThread();
  ASSERT_FALSE(writes.empty());
  // The report request: length 22, address 1 (not the station), VoE, vendor
  // 0x703 type 1, opcode 5 and its fixed body.
  const std::vector<uint8_t> request = {0x16, 0x00, 0x01, 0x00, 0x00, 0x0F, 0x03, 0x07, 0x00, 0x00,
                                        0x01, 0x00, 0x05, 0x05, 0x04, 0x09, 0x00, 0x00, 0x00, 0x00,
                                        0x00, 0x00, 0x00, 0x00, 0x72, 0x6F, 0x6F, 0x74};
  for (const auto& w : writes) {
    EXPECT_EQ(Hex(request), Hex(Slice(w.data(), 0, 28)));
  }
  for (const auto& f : seg.loop->Sent()) {
    // ADP 1 belongs to Port(0), which is never opened, so no frame may address it.
    EXPECT_NE(1, f[18] | f[19] << 8) << "slave 1 is closed";
  }
}

TEST_F(MailboxTest, IdleMailboxThreadSleepsAndStopsAtOnce) {
  seg.loop->master.StartThread();
  // Lets the thread settle; with nothing open or queued, the next 100 ms must add no frame.
  Clock::SleepMs(30);
  size_t before = seg.loop->Sent().size();
  Clock::SleepMs(100);
  EXPECT_EQ(before, seg.loop->Sent().size());
  int64_t t0 = Clock::NowMs();
  seg.loop->master.StopThread();
  // StopThread must return within a second.
  EXPECT_LT(Clock::NowMs() - t0, 1000);
  DispatcherEtherCAT never("");
  never.StopThread();  // never started: returns at once
}

// A read of "gain" (16 bits at 0x0123) through the mailbox: command, then a
// report carrying the value reaches a waiting request.
class Waiter : public Requests::RequestHandler {
 public:
  // Runs on the mailbox thread; got is atomic because the test reads it from its own thread.
  void OnData(int, int address, double value, const unsigned char*, int) override {
    got = address;
    v = value;
  }
  // -1 until OnData stores an address.
  std::atomic<int> got{-1};
  double v = 0;
};

TEST_F(MailboxTest, ReportReachesWaitingRequest) {
  double dummy;
  // The first simulated drive now holds 42 in gain, which the report must carry back.
  seg.models[0]->SetValue("gain", 42);
  (void)dummy;
  // The port's slot and the request's last argument are both 5, and the request waits on 0x0123,
  // the address the command sends.
  Port(0)->slot = 5;
  Port(0)->Open();
  Waiter w;
  Requests::Request* r = PendingRequests.Register(6, 0x0123, &w, 5);
  Port(0)->SendCommandEx(5, 0x0123, 0);
  seg.loop->master.StartThread();
  // Wait gives false after 2000 ms when no report reached the request.
  EXPECT_TRUE(r->event.Wait(2000));
  seg.loop->master.StopThread();
  // Removed from the registry before w goes out of scope.
  PendingRequests.Remove(r);
  EXPECT_EQ(0x0123, w.got.load());
  EXPECT_EQ(42, w.v);
}

// A 128-byte report: the header with length L, address 1 and the opcode, vendor low bytes at 6 and
// 7, type at 10 and entries from byte 13.
std::vector<uint8_t> Report(int L, std::vector<uint8_t> entries, uint32_t vendor = 0x703, uint16_t type = 1,
                            uint8_t opcode = 6) {
  std::vector<uint8_t> m(128, 0);
  VoEMessage::WriteHeader(m.data(), uint16_t(L), 1, opcode);
  m[6] = uint8_t(vendor);
  m[7] = uint8_t(vendor >> 8);
  m[10] = uint8_t(type);
  for (size_t i = 0; i < entries.size(); i++) m[13 + i] = entries[i];
  return m;
}

struct ParseCase {
  const char* what;
  std::vector<uint8_t> message;
  std::vector<int> values;  // one per entry
};

TEST(ParseReport, EntriesValuesAndRefusals) {
  // The parameter table from the fixture files, which gives each address its width.
  ParamTable table((std::string(VEXO_FIXTURES) + "/ethernet/tree*.dev").c_str());
  // gain 0x0123 is 16 bits, pos 0x0200 is 32 bits.
  const std::vector<uint8_t> two = {6, 0x01, 0x23, 0xFE, 0xFF, 0x00, 0x00, 0, 6, 0x02, 0x00, 0xFE, 0xFF, 0x00, 0x00, 0};
  const std::vector<uint8_t> neg32 = {6, 0x02, 0x00, 0xFE, 0xFF, 0xFF, 0xFF, 0};
  // The entry count follows L: 13 gives none, 15 one, 23 two; another vendor, type or opcode gives
  // none at all.
  const ParseCase cases[] = {
      {"L=23: two entries, 16-bit -2 and 32-bit 65534", Report(23, two), {-2, 65534}},
      {"L=15: one", Report(15, two), {-2}},
      {"L=13: none", Report(13, two), {}},
      {"32-bit -2", Report(15, neg32), {-2}},
      {"vendor 0x704", Report(23, two, 0x704), {}},
      {"vendor type 2", Report(23, two, 0x703, 2), {}},
      {"opcode 5", Report(23, two, 0x703, 1, 5), {}},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Datagram> ds = DispatcherEtherCAT::ParseReport(c.message.data(), 128, &table);
    ASSERT_EQ(c.values.size(), ds.size());
    for (size_t i = 0; i < ds.size(); i++) {
      EXPECT_EQ(c.values[i], ds[i].value);
      EXPECT_EQ(6, ds[i].type);
      EXPECT_EQ(0, ds[i].rawLength);
      EXPECT_EQ(0, ds[i].shortReply);
    }
  }
  // Without a table every value is 16 bits; a short copy gives only whole entries.
  std::vector<Datagram> ds = DispatcherEtherCAT::ParseReport(Report(23, two).data(), 128, nullptr);
  ASSERT_EQ(2u, ds.size());
  EXPECT_EQ(-2, ds[1].value);
  // 28 copied bytes hold one whole entry (13 + 8 = 21) but not a second (13 + 16 = 29).
  EXPECT_EQ(1u, DispatcherEtherCAT::ParseReport(Report(23, two).data(), 28, nullptr).size());
  // With L = 255 the 128-byte copy caps the count: 13 + 14 × 8 = 125 fits, 13 + 15 × 8 = 133 does
  // not.
  EXPECT_EQ(14u, DispatcherEtherCAT::ParseReport(Report(255, {}).data(), 128, nullptr).size());
}

}  // namespace
