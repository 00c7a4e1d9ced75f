// The datagram transactions and the slave bring-up against scripted answers
// and the simulator's slave segment, without a network.
#include <gtest/gtest.h>

#include <deque>

#include "ethercat/GenericReader.h"
#include "ethercat/ParamReader.h"
#include "ethercat/PortEtherCAT.h"
#include "ethercat/SlaveEnumerator.h"
#include "ethercat/StationAddressAssigner.h"
#include "tests/ethercat/SegmentLoop.h"
#include "tests/support/Hex.h"

namespace {

// Each case gives the working counters for the broadcast read and write (-1 drops that frame), and
// what Run must leave in count and print. "Dgram" selects the check for the unconfirmed-reception
// text.
struct CountCase {
  const char* what;
  int readWkc;   // -1: the broadcast read is lost
  int writeWkc;  // -1: the broadcast write is lost
  int count;
  const char* printed;
};

TEST(SlaveEnumerator, CountsSlavesOrTellsWhatFailed) {
  const CountCase cases[] = {
      {"three slaves", 3, 3, 3, "3 slaves found!\n"},
      {"no answer", -1, 0, -1, ""},
      {"read unprocessed", 0, 0, -1, "Dgram"},
      {"write unprocessed", 3, 0, 0, "Warning: error during EtherCAT slave scan\n"},
      {"write lost", 3, -1, 0, ""},
  };
  for (const CountCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Byte 16 is the first datagram's command, after 14 Ethernet and 2 EtherCAT header bytes. 7 is
    // BRD and anything else is taken as the write; an empty reply is a lost frame.
    FrameLoop loop([&](const std::vector<uint8_t>& f) -> std::vector<uint8_t> {
      bool read = f[16] == 7;
      int wkc = read ? c.readWkc : c.writeWkc;
      if (wkc < 0) return {};
      return Returned(f, uint16_t(wkc), {}, wkc);  // every slave advances the ADP
    });
    SlaveEnumerator e(&loop.master);
    testing::internal::CaptureStdout();
    e.Run();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(c.count, e.count);
    if (!strcmp(c.printed, "Dgram")) {
      EXPECT_NE(std::string::npos, out.find("reception is not confirmed"));
    } else {
      EXPECT_NE(std::string::npos, out.find(c.printed)) << out;
    }
    // Only "write unprocessed" gets here: a failed write must not also report a count.
    if (c.count == 0 && c.writeWkc == 0) {
      EXPECT_EQ(std::string::npos, out.find("slaves found"));
    }
    auto sent = loop.Sent();
    ASSERT_FALSE(sent.empty());
    // Bytes 16 to 27 are the datagram header and its two data bytes: BRD of ADO 0x0130, then BWR
    // of zero to ADO 0x0010. The index is copied from the frame, so only the other fields are
    // fixed.
    EXPECT_EQ(Hex({7, sent[0][17], 0, 0, 0x30, 0x01, 2, 0, 0, 0, 0, 0}),
              Hex(std::vector<uint8_t>(sent[0].begin() + 16, sent[0].begin() + 28)));
    if (sent.size() > 1) {
      EXPECT_EQ(Hex({8, sent[1][17], 0, 0, 0x10, 0x00, 2, 0, 0, 0, 0, 0}),
                Hex(std::vector<uint8_t>(sent[1].begin() + 16, sent[1].begin() + 28)));
    }
  }
}

// ADP 0xFFFE is position -2, the third slave, and APWR (2) writes 3 to ADO 0x0010.
TEST(Transactions, StationAddressForStationThree) {
  FrameLoop loop([](const std::vector<uint8_t>& f) { return Returned(f, 1); });
  StationAddressAssigner(&loop.master, 3).Run();
  auto sent = loop.Sent();
  ASSERT_EQ(1u, sent.size());
  EXPECT_EQ(Hex({2, sent[0][17], 0xFE, 0xFF, 0x10, 0x00, 2, 0, 0, 0, 0x03, 0x00}),
            Hex(std::vector<uint8_t>(sent[0].begin() + 16, sent[0].begin() + 28)));
}

TEST(Transactions, ReaderKeepsLastGoodAnswerAndClearsErrorOnSuccess) {
  // The empty second answer comes back with working counter 0, so that Run fails and the first
  // value stays.
  std::deque<std::vector<uint8_t>> script = {{0x12, 0x00}, {}, {0x34, 0x00}};
  FrameLoop loop([&](const std::vector<uint8_t>& f) {
    std::vector<uint8_t> p = script.front();
    script.pop_front();
    return Returned(f, p.empty() ? 0 : 1, p);
  });
  // Station 1, 2 bytes at ADO 0x0130. The payload is little-endian, so {0x12, 0x00} gives 0x0012.
  ParamReader r(&loop.master, 1, 0x0130, 2);
  r.Run();
  EXPECT_EQ(0x0012, r.value);
  EXPECT_EQ(0, r.error);
  testing::internal::CaptureStdout();
  r.Run();
  EXPECT_NE(std::string::npos, testing::internal::GetCapturedStdout().find("Warning: error during EtherCAT index read"));
  EXPECT_EQ(1, r.error);
  EXPECT_EQ(0x0012, r.value);
  r.Run();
  EXPECT_EQ(0, r.error);
  EXPECT_EQ(0x0034, r.value);
}

// With no reply the read times out. The late answer then goes straight into the receive path and
// must find the slot already emptied.
TEST(Transactions, LostDatagramGivesUpAndEmptiesTheSlot) {
  bool answer = false;
  FrameLoop loop([&](const std::vector<uint8_t>& f) -> std::vector<uint8_t> {
    if (answer) return Returned(f, 1, {0x99});
    return {};
  });
  GenericReader r(&loop.master, 1, 0x0130, 1);
  r.Run();
  EXPECT_TRUE(r.timedOut);
  EXPECT_EQ(1, r.error);
  EXPECT_EQ(0, r.CopyLength());
  // A late answer finds no consumer.
  std::vector<uint8_t> late = Returned(loop.Sent().back(), 1, {0x77});
  loop.master.OnCapturedFrame(late.data(), late.size());
  EXPECT_EQ(0, r.CopyLength());
  answer = true;
  r.Run();
  EXPECT_FALSE(r.timedOut);
  ASSERT_EQ(1, r.CopyLength());
  EXPECT_EQ(0x99, r.Copy()[0]);
}

// The AL status answers of a bring-up: the INIT poll, then the PREOP poll.
struct BringUpCase {
  const char* what;
  // AL status answers given until PREOP is requested; the last one repeats.
  std::vector<uint16_t> initPoll;
  std::vector<uint16_t> preopPoll;
  bool ok;
};

TEST(BringUp, StatePolls) {
  // 0x0011 and 0x0012 carry the 0x10 error indicator over INIT and PREOP, and the status code read
  // at ADO 0x0134 then answers 0x11.
  const BringUpCase cases[] = {
      {"plain", {1}, {2}, true},
      {"INIT error indicator then INIT", {0x0011, 0x0001}, {2}, true},
      {"PREOP after INIT and 4", {1}, {1, 4, 2}, true},
      {"PREOP refused", {1}, {0x0012}, false},
      {"PREOP status 0", {1}, {0}, false},
  };
  for (const BringUpCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::deque<uint16_t> init(c.initPoll.begin(), c.initPoll.end());
    std::deque<uint16_t> preop(c.preopPoll.begin(), c.preopPoll.end());
    bool preopAsked = false;
    std::vector<int> adps;
    FrameLoop loop([&](const std::vector<uint8_t>& f) {
      uint16_t ado = uint16_t(f[20] | f[21] << 8);
      adps.push_back(f[18] | f[19] << 8);
      // An FPWR to AL control 0x0120 whose first data byte is 2 switches the polls to the PREOP
      // answers.
      if (f[16] == 5 && ado == 0x0120) preopAsked = f[26] == 2;
      if (f[16] == 4 && ado == 0x0130) {
        std::deque<uint16_t>& q = preopAsked ? preop : init;
        uint16_t v = q.front();
        // The last answer stays, so later polls keep getting it.
        if (q.size() > 1) q.pop_front();
        return Returned(f, 1, {uint8_t(v), uint8_t(v >> 8)});
      }
      if (f[16] == 4 && ado == 0x0134) return Returned(f, 1, {0x11, 0x00});
      return Returned(f, 1);
    });
    testing::internal::CaptureStdout();
    bool ok = true;
    PortEtherCAT* port = nullptr;
    // The constructor throws "Slave error" when bring-up fails. port then stays null, and the
    // delete below does nothing.
    try {
      port = new PortEtherCAT(&loop.master, 3);
    } catch (const char* e) {
      ok = false;
      EXPECT_STREQ("Slave error", e);
    }
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(c.ok, ok) << out;
    if (c.initPoll.size() > 1) {
      EXPECT_NE(std::string::npos, out.find("Error: status code is 0x11!\n")) << out;
    }
    EXPECT_NE(std::string::npos, out.find("State set to INIT(1)!!!\n"));
    if (c.ok) {
      EXPECT_NE(std::string::npos, out.find("State set to PREOP(2)!!!\n"));
      EXPECT_EQ(0, port->open.load());
      char name[43];
      port->GetName(name);
      EXPECT_STREQ("ECAT:3", name);
    } else {
      EXPECT_NE(std::string::npos, out.find("Error: status code is 0x11!\n"));
    }
    // The station write goes by position; everything after by station 3.
    ASSERT_FALSE(adps.empty());
    // The first datagram, the station write, must use the position address.
    EXPECT_EQ(0xFFFE, adps[0]);
    for (size_t i = 1; i < adps.size(); i++) {
      EXPECT_EQ(3, adps[i]);
    }
    delete port;
  }
}

// Every read answers 0x0008, so INIT is never reached; the constructor must throw rather than poll
// forever.
TEST(BringUp, SlaveThatNeverReachesInitFailsWithinItsBound) {
  FrameLoop loop([](const std::vector<uint8_t>& f) {
    if (f[16] == 4) return Returned(f, 1, {0x08, 0x00});
    return Returned(f, 1);
  });
  testing::internal::CaptureStdout();
  EXPECT_THROW(PortEtherCAT(&loop.master, 1), const char*);
  testing::internal::GetCapturedStdout();
}

// After the count, bringing up port k must leave simulated slave k-1 at station k with AL status
// 2.
TEST(BringUp, SimulatedSegmentReachesPreop) {
  SimSegmentLoop seg(3, FixtureDescription());
  testing::internal::CaptureStdout();
  SlaveEnumerator e(&seg.loop->master);
  e.Run();
  EXPECT_EQ(3, e.count);
  for (uint16_t k = 1; k <= 3; k++) {
    PortEtherCAT port(&seg.loop->master, k);
    EXPECT_EQ(k, seg.segment->Slave(k - 1).Station());
    EXPECT_EQ(2, seg.segment->Slave(k - 1).ALStatus());
  }
  testing::internal::GetCapturedStdout();
}

}  // namespace
