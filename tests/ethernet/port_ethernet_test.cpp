/*
 * Exercises PortEthernet without any network connection: each test builds an OfflinePort and
 * checks the bytes of command messages and gateway frames, how incoming messages are parsed into
 * Datagram fields and relayed frames into CANPacket fields, the text dump of relayed frames, and
 * what an unconnected port answers. Expected messages are written as table rows, with WithX
 * appending the check byte where a row does not spell it out. A last test checks how AddressRecord
 * rewrites dotted address text when it is copied through Assign.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

#include "core/Datagram.h"
#include "tests/ethernet/NetFixture.h"
#include "core/CANPacket.h"
#include "transport/ethernet/AddressRecord.h"
#include "transport/ethernet/PortEthernet.h"
#include "transport/ethernet/SPSSocket.h"

namespace {

// Folds every byte with XOR starting from 0, so an empty vector gives 0 and {0x01, 0x02} gives
// 0x03.
uint8_t Xor(const std::vector<uint8_t>& m) {
  uint8_t x = 0;
  for (uint8_t b : m) x ^= b;
  return x;
}
// Takes the vector by value and appends its XOR, so all bytes of the result, check byte included,
// XOR to 0.
std::vector<uint8_t> WithX(std::vector<uint8_t> m) {
  m.push_back(Xor(m));
  return m;
}

// A port over a socket of its own (never connected here).
struct OfflinePort {
  SPSSocket* socket = new SPSSocket();
  AddressRecord record{"192.168.0.20", socket};
  // The port gets the record and the same address text as its name, which
  // OffersNoFirmwareAndNoCANChannel reads back through GetName.
  PortEthernet* port = new PortEthernet(&record, 3, "192.168.0.20");
  ~OfflinePort() { delete port; }
};

// The process id in the name keeps runs of the test binary in separate processes from sharing a
// dump file.
std::string TempPath(const char* tag) {
  return std::string("/tmp/vexo_eth_") + tag + "_" + std::to_string(getpid()) + ".txt";
}
// A file that cannot be opened reads as an empty string, so a missing file and an empty one
// compare the same.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The 16-bit row has two value bytes and the 32-bit rows four, each followed by the check byte.
// The address goes high byte first and the value low byte first, as -2 becoming FE FF FF FF shows;
// address -1 comes out as FF FF.
TEST(PortEthernet, BuildsCommandMessages) {
  OfflinePort p;
  struct Case {
    int cmd, address, value;
    bool is32;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {7, 0x0010, 5, false, Bytes({0x14, 0x07, 0x00, 0x10, 0x05, 0x00, 0x06})},
      {5, 0x0010, 0, true, Bytes({0x14, 0x05, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x01})},
      {0x13, 0x0059, -2, true, Bytes({0x14, 0x13, 0x00, 0x59, 0xFE, 0xFF, 0xFF, 0xFF, 0x5F})},
      {17, -1, 3, true, WithX(Bytes({0x14, 0x11, 0xFF, 0xFF, 0x03, 0x00, 0x00, 0x00}))},
  };
  for (const auto& c : cases) {
    // Sixteen bytes hold the longest expected message of nine, and only the first n bytes returned
    // are compared.
    uint8_t out[16] = {};
    int n = p.port->BuildCommand(out, c.cmd, c.address, c.value, c.is32);
    EXPECT_EQ(std::vector<uint8_t>(out, out + n), c.bytes) << "cmd " << c.cmd;
  }
}

// For every row the call must return 0, and the frame must be seven bytes longer than its data:
// six header bytes and a check byte, as in the first row with 3 data bytes and 10 in all.
TEST(PortEthernet, EncodesGatewayFrames) {
  OfflinePort p;
  struct Case {
    int function, node;
    std::vector<uint8_t> data;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {13, 2, Bytes({0x05, 0x00, 0x10}), Bytes({0x16, 0x42, 0x03, 0x00, 0x00, 0x03, 0x05, 0x00, 0x10, 0x41})},
      {13, 10, Bytes({0x05, 0x00, 0x10}), WithX(Bytes({0x16, 0x0A, 0x40, 0x03, 0x80, 0x03, 0x05, 0x00, 0x10}))},
      {18, 7, Bytes({0x07, 0x01}), WithX(Bytes({0x16, 0x87, 0x04, 0x00, 0x00, 0x02, 0x07, 0x01}))},
  };
  for (const auto& c : cases) {
    char out[32] = {};
    // n starts at -1, so a call that never writes the length fails the length check.
    int n = -1;
    EXPECT_EQ(p.port->EncodeCANFrame(out, c.function, c.node, reinterpret_cast<const char*>(c.data.data()),
                                     int(c.data.size()), &n),
              0);
    EXPECT_EQ(n, int(c.data.size()) + 7);
    EXPECT_EQ(std::vector<uint8_t>(out, out + n), c.bytes) << "node " << c.node;
  }
  // More than 8 data bytes never leave the frame's room.
  char out[32];
  // The 0x77 fill shows any write past the frame; with the data cut to 8 bytes the frame is 7 + 8
  // = 15 bytes, so out[16] must keep its fill.
  memset(out, 0x77, sizeof out);
  char data[20] = {};
  int n = -1;
  p.port->EncodeCANFrame(out, 13, 2, data, 20, &n);
  EXPECT_EQ(n, 15);
  EXPECT_EQ(uint8_t(out[16]), 0x77);
}

// Each row feeds one whole message and expects ParseMessage to consume all of it, fill type,
// address, value and rawLength, leave shortReply at 0 and copy rawLength bytes into raw.
TEST(PortEthernet, ParsesMessagesIntoDefinedDatagrams) {
  OfflinePort p;
  std::vector<uint8_t> longReply = WithX(Bytes({0x15, 0x06, 0x00, 0x10}));
  // The check byte is computed over the short message first, then 30 filler bytes go in after the
  // address, giving 35 bytes that the parser must cut to 23.
  longReply.insert(longReply.begin() + 4, 30, 0x11);
  struct Case {
    const char* what;
    std::vector<uint8_t> msg;
    int type, address, value, rawLength;
  } cases[] = {
      {"16-bit reply", WithX(Bytes({0x15, 0x06, 0x12, 0x34, 0xFE, 0xFF})), 6, 0x1234, -2, 7},
      {"address above 0x7F", WithX(Bytes({0x15, 0x06, 0x01, 0x80, 0x05, 0x00})), 6, 0x0180, 5, 7},
      {"wrong X taken all the same", Bytes({0x15, 0x06, 0x01, 0x80, 0x05, 0x00, 0x99}), 6, 0x0180, 5, 7},
      {"32-bit reply", WithX(Bytes({0x15, 0x06, 0x00, 0x10, 0x78, 0x56, 0x34, 0x12})), 6, 0x10, 0x12345678, 9},
      {"odd length: no address, no value", WithX(Bytes({0x15, 0x0C, 0x00})), 12, -1, -1, 4},
      {"longer than 23 bytes: cut to 23", longReply, 6, -1, -1, 23},
      {"one byte", Bytes({0x15}), 0x15, -1, -1, 0},
      {"unknown type", Bytes({0x42, 0x01, 0x02}), 0x42, -1, -1, 0},
      {"relayed frame", Bytes({0x17, 0x90, 0x03, 0x00, 0x00, 0x05, 0x06, 0x00, 0x10, 0x05, 0x00, 0x92}), 0x17, -1, -1,
       12},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> buf = c.msg;
    int len = int(buf.size());
    Datagram d;
    // address and rawLength start at values no row expects, so rows that expect -1 or 0 prove the
    // parser overwrote them.
    d.address = 77;
    d.rawLength = 99;
    ASSERT_TRUE(p.port->ParseMessage(buf.data(), &len, &d)) << c.what;
    EXPECT_EQ(len, 0) << c.what;
    EXPECT_EQ(d.type, c.type) << c.what;
    EXPECT_EQ(d.address, c.address) << c.what;
    EXPECT_EQ(d.value, c.value) << c.what;
    EXPECT_EQ(d.rawLength, c.rawLength) << c.what;
    EXPECT_EQ(d.shortReply, 0) << c.what;
    // Rows with rawLength 0 keep no bytes, so raw is compared only when some were kept.
    if (c.rawLength) {
      EXPECT_EQ(0, memcmp(d.raw, c.msg.data(), size_t(c.rawLength))) << c.what;
    }
  }
  int len = 0;
  Datagram d;
  // A null buffer must be refused with false.
  EXPECT_FALSE(p.port->ParseMessage(nullptr, &len, &d));
}

// Each row expects 0 back, the identifier, a length of at most 8, the data, and flags that keep
// the caller's 0x40 for a sound frame but gain 0x03 when the check byte is wrong or the frame is
// shorter than its header or length byte claims.
TEST(PortEthernet, UnpacksRelayedFrames) {
  OfflinePort p;
  struct Case {
    const char* what;
    std::vector<uint8_t> msg;
    uint32_t id;
    int len;
    std::vector<uint8_t> data;
    uint8_t flags;
  } cases[] = {
      {"standard", Bytes({0x17, 0x90, 0x03, 0x00, 0x00, 0x05, 0x06, 0x00, 0x10, 0x05, 0x00, 0x92}), 0x72000000, 5,
       Bytes({0x06, 0x00, 0x10, 0x05, 0x00}), 0x40},
      {"wrong checksum", Bytes({0x17, 0x90, 0x03, 0x00, 0x00, 0x05, 0x06, 0x00, 0x10, 0x05, 0x00, 0x93}), 0x72000000,
       5, Bytes({0x06, 0x00, 0x10, 0x05, 0x00}), 0x43},
      {"extended node 10", WithX(Bytes({0x17, 0x00, 0x85, 0x03, 0x80, 0x02, 0x06, 0x01})), 0xB8500, 2,
       Bytes({0x06, 0x01}), 0x40},
      {"length byte above 8", WithX(Bytes({0x17, 0x90, 0x03, 0x00, 0x00, 0x0C, 1, 2, 3, 4, 5, 6, 7, 8})), 0x72000000,
       8, Bytes({1, 2, 3, 4, 5, 6, 7, 8}), 0x40},
      {"length byte promises more than came", Bytes({0x17, 0x90, 0x03, 0x00, 0x00, 0x06, 0x06, 0x00}), 0x72000000, 2,
       Bytes({0x06, 0x00}), 0x43},
      {"cut inside the identifier", Bytes({0x17, 0x90}), 0x12000000, 0, {}, 0x43},
  };
  for (const auto& c : cases) {
    CANPacket pk{};
    pk.flags = 0x40;  // whatever the caller handed over stays unless damaged
    ASSERT_EQ(p.port->DecodeCANFrame(reinterpret_cast<const char*>(c.msg.data()), int(c.msg.size()), &pk), 0)
        << c.what;
    EXPECT_EQ(pk.id, c.id) << c.what;
    EXPECT_EQ(pk.len, c.len) << c.what;
    EXPECT_EQ(std::vector<uint8_t>(pk.data, pk.data + pk.len), c.data) << c.what;
    EXPECT_EQ(pk.flags, c.flags) << c.what;
  }
  CANPacket pk{};
  const char notRelayed[] = {0x15, 0x06};
  // A message that is not a relayed frame, or an empty one, returns -703 instead of 0.
  EXPECT_EQ(p.port->DecodeCANFrame(notRelayed, 2, &pk), -703);
  EXPECT_EQ(p.port->DecodeCANFrame(notRelayed, 0, &pk), -703);
}

// Only relayed frames that hold at least their header produce a dump line: the 5-byte frame writes
// nothing, the frame promising 9 bytes writes only the one it holds, and the 0x15 reply writes
// nothing.
TEST(PortEthernet, DumpsRelayedFramesAsText) {
  OfflinePort p;
  std::string path = TempPath("dump");
  EXPECT_EQ(p.port->StopDump(), 0);  // nothing open
  ASSERT_EQ(p.port->StartDump(path.c_str()), 0);
  std::vector<std::vector<uint8_t>> msgs = {
      Bytes({0x17, 0x90, 0x03, 0x00, 0x00, 0x05, 0x06, 0x00, 0x10, 0x05, 0x00, 0x92}),
      WithX(Bytes({0x17, 0x00, 0x85, 0x03, 0x80, 0x02, 0x06, 0x01})),
      Bytes({0x17, 0x90, 0x03, 0x00, 0x00}),              // 5 bytes: nothing
      Bytes({0x17, 0x90, 0x03, 0x00, 0x00, 0x09, 0xAB}),  // promises 9, holds 1
      WithX(Bytes({0x15, 0x06, 0x00, 0x10, 0x05, 0x00})),  // not a relayed frame
  };
  for (auto m : msgs) {
    int len = int(m.size());
    Datagram d;
    // The result and the datagram are ignored; only the dump output is checked.
    p.port->ParseMessage(m.data(), &len, &d);
  }
  EXPECT_EQ(p.port->StopDump(), 0);
  // The file is read only after StopDump, once it has been closed.
  EXPECT_EQ(ReadFile(path), " 390  6  0 10  5  0 \n80038500  6  1 \n 390 ab \n");
  unlink(path.c_str());
}

// A second StartDump without StopDump must leave the first file empty and send later lines only to
// the second.
TEST(PortEthernet, StartDumpAgainClosesTheFirstFile) {
  OfflinePort p;
  std::string first = TempPath("first"), second = TempPath("second");
  ASSERT_EQ(p.port->StartDump(first.c_str()), 0);
  // dumpFile is read directly to check that a file is held open.
  FILE* firstFile = p.port->dumpFile;
  ASSERT_NE(firstFile, nullptr);
  ASSERT_EQ(p.port->StartDump(second.c_str()), 0);
  EXPECT_NE(p.port->dumpFile, nullptr);
  std::vector<uint8_t> m = Bytes({0x17, 0x90, 0x03, 0x00, 0x00, 0x01, 0x06, 0x00});
  int len = int(m.size());
  Datagram d;
  p.port->ParseMessage(m.data(), &len, &d);
  p.port->StopDump();
  EXPECT_EQ(ReadFile(first), "");
  EXPECT_EQ(ReadFile(second), " 390  6 \n");
  // A path that cannot be opened: no dump, still 0.
  EXPECT_EQ(p.port->StartDump("/nonexistent-dir/x.txt"), 0);
  // A failed open leaves dumpFile null while StartDump still returns 0.
  EXPECT_EQ(p.port->dumpFile, nullptr);
  unlink(first.c_str());
  unlink(second.c_str());
}

// An Ethernet port has no firmware upload (-704) and no CAN dispatcher, has node -1, and reports
// itself open from construction.
TEST(PortEthernet, OffersNoFirmwareAndNoCANChannel) {
  OfflinePort p;
  EXPECT_EQ(p.port->UploadFirmware("x"), -704);
  EXPECT_EQ(p.port->GetCANDispatcher(), nullptr);
  EXPECT_EQ(p.port->node, -1);
  EXPECT_EQ(p.port->open, 1);
  // The name and its NUL only: a host buffer that holds just that is enough.
  char name[40];
  // The 0x77 fill shows that GetName writes only the name and its terminator.
  memset(name, 0x77, sizeof name);
  p.port->GetName(name);
  EXPECT_STREQ(name, "192.168.0.20");
  for (size_t i = strlen("192.168.0.20") + 1; i < sizeof name; i++) EXPECT_EQ(name[i], 0x77) << i;
  // Not connected: sending reports success all the same.
  EXPECT_EQ(p.port->SendCommand(25), 0);
  EXPECT_EQ(p.port->SendCommandEx(5, 0x10, 0), 0);
  // Write reports the count of bytes it was given, 1 here.
  EXPECT_EQ(p.port->Write("\x14", 1), 1);
}

TEST(AddressRecord, PacksDottedText) {
  struct Case {
    const char* text;
    const char* formatted;
  } cases[] = {
      {"192.168.0.20", "192.168.0.20"},   {"192.168.000.020", "192.168.0.20"}, {"10.0.0.300", "10.0.1.44"},
      {"1.2.3.4.5", "2.3.4.5"},           {"..10...1..", "0.0.10.1"},         {"abc", "0.0.0.0"},
      {"99999999999999999", "127.255.255.255"},
  };
  for (const auto& c : cases) {
    AddressRecord r(c.text, nullptr);
    AddressRecord copy;
    copy.Assign(r);
    EXPECT_STREQ(copy.GetText(), c.formatted) << c.text;
    // A record made from text alone has router and type 0.
    EXPECT_EQ(r.router, 0);
    EXPECT_EQ(r.type, 0);
  }
}

}  // namespace
