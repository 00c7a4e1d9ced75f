#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/Device.h"
#include "core/DeviceTable.h"
#include "core/RequestHandler.h"
#include "core/RequestRegistry.h"
#include "platform/testing/PseudoTerminal.h"
#include "core/CANPacket.h"
#include "tests/support/Hex.h"
#include "tests/support/WaitFor.h"
#include "transport/serial/PortUSB.h"
#include "vexo.h"

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

namespace {


// A device folder of our own in which port names link to pseudo-terminals.
fs::path DevDir() {
  // Never destroyed: the exit handler below still needs it.
  static const fs::path* dir = [] {
    char tmpl[] = "/tmp/vexo-serial-dev-XXXXXX";
    auto* d = new fs::path(mkdtemp(tmpl));
    setenv("VEXO_DEV_DIR", d->c_str(), 1);
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(*dir, ec);
    });
    return d;
  }();
  return *dir;
}

void LinkPort(const std::string& name, const std::string& target) {
  fs::path link = DevDir() / name;
  std::error_code ec;
  fs::remove(link, ec);
  fs::create_symlink(target, link);
}

// The drive's end of the line, driven by the test.
struct Peer {
  PseudoTerminal pty;
  Bytes pending;

  bool Start(const std::string& portName) {
    pending.clear();
    if (!pty.Open()) return false;
    LinkPort(portName, pty.SlavePath());
    return true;
  }
  // The next n bytes the library wrote (waits up to timeoutMs).
  Bytes Take(size_t n, int timeoutMs = 5000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (pending.size() < n && std::chrono::steady_clock::now() < deadline) {
      uint8_t buf[256];
      int r = pty.Read(buf, sizeof buf, 50);
      if (r < 0) break;
      pending.insert(pending.end(), buf, buf + r);
    }
    size_t k = std::min(n, pending.size());
    Bytes out(pending.begin(), pending.begin() + long(k));
    pending.erase(pending.begin(), pending.begin() + long(k));
    return out;
  }
  bool Send(const Bytes& b) { return pty.Write(b.data(), b.size()); }
};

// Records what a registered request receives.
class Recorder : public Requests::RequestHandler {
 public:
  struct Item {
    int slot;
    int address;
    double value;
    Bytes raw;
  };
  bool accept = true;
  std::function<void()> onData;

  bool Accept(Port* source) override {
    std::lock_guard<std::mutex> g(mutex);
    sources.push_back(source);
    return accept;
  }
  void OnData(int slot, int address, double value, const unsigned char* raw, int rawLength) override {
    {
      std::lock_guard<std::mutex> g(mutex);
      items.push_back({slot, address, value, Bytes(raw, raw + rawLength)});
    }
    cv.notify_all();
    if (onData) onData();
  }
  bool WaitCount(size_t n, int timeoutMs = 5000) {
    std::unique_lock<std::mutex> g(mutex);
    return cv.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] { return items.size() >= n; });
  }
  std::vector<Item> Items() {
    std::lock_guard<std::mutex> g(mutex);
    return items;
  }
  std::vector<Port*> Sources() {
    std::lock_guard<std::mutex> g(mutex);
    return sources;
  }

 private:
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<Item> items;
  std::vector<Port*> sources;
};

// One registration, withdrawn at the end of the scope.
struct Registration {
  Requests::Request* request;
  Registration(int type, int address, Recorder* r, int slot)
      : request(PendingRequests.Register(type, address, r, slot)) {}
  ~Registration() { PendingRequests.Remove(request); }
};

class PortUSBTest : public ::testing::Test {
 protected:
  static constexpr int kSlot = 3;
  void SetUp() override {
    ASSERT_TRUE(peer.Start("ttyUSB0"));
    port = new PortUSB(kSlot, "ttyUSB0");
    port->AddRef();
  }
  void TearDown() override {
    if (!port) return;  // a case deleted it
    port->Close();
    port->Release();
  }
  void OpenLink() {
    ASSERT_EQ(port->Open(), 0);
    // The drive must not send before the line is raw.
    ASSERT_TRUE(peer.pty.WaitSlaveRaw(5000));
  }

  Peer peer;
  PortUSB* port = nullptr;
};

TEST_F(PortUSBTest, CommandsPutTheirExactBytesOnTheLine) {
  OpenLink();
  struct Case {
    const char* what;
    std::function<int(PortUSB&)> call;
    Bytes expected;
  } cases[] = {
      {"bare command", [](PortUSB& p) { return p.SendCommand(25); }, {0x01, 0x19, 0x03}},
      {"read", [](PortUSB& p) { return p.SendCommandEx(5, 0x0010, 0); }, {0x01, 0x05, 0x00, 0x10, 0x03}},
      {"command with 32 bits", [](PortUSB& p) { return p.SendCommandEx(12, 0x0002, 0x0301); },
       {0x01, 0x0C, 0x00, 0x02, 0x1A, 0x41, 0x1A, 0x43, 0x00, 0x00, 0x03}},
      {"short write without saving", [](PortUSB& p) { return p.WriteShort(0x0010, 5, true); },
       {0x01, 0x13, 0x00, 0x10, 0x05, 0x00, 0x03}},
      {"short write saving", [](PortUSB& p) { return p.WriteShort(0x0010, -1, false); },
       {0x01, 0x07, 0x00, 0x10, 0xFF, 0xFF, 0x03}},
      {"long write without saving", [](PortUSB& p) { return p.WriteLong(0x0059, -2, true); },
       {0x01, 0x13, 0x00, 0x59, 0xFE, 0xFF, 0xFF, 0xFF, 0x03}},
      {"long write saving", [](PortUSB& p) { return p.WriteLong(0x0200, 0x00012345, false); },
       {0x01, 0x07, 0x02, 0x00, 0x45, 0x23, 0x1A, 0x41, 0x00, 0x03}},
      {"CAN frame to a gateway",
       [](PortUSB& p) {
         char frame[23];
         int n = 0;
         const char data[] = {0x05, 0x00, 0x10};
         p.EncodeCANFrame(frame, 13, 2, data, 3, &n);
         return p.Write(frame, n) == n ? 0 : -1;
       },
       {0x01, 0x16, 0x42, 0x1A, 0x43, 0x05, 0x00, 0x10, 0x03}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.call(*port), 0) << c.what;
    EXPECT_EQ(Hex(peer.Take(c.expected.size())), Hex(c.expected)) << c.what;
  }
  // Nothing more was written.
  EXPECT_TRUE(peer.Take(1, 100).empty());
}

TEST_F(PortUSBTest, RepliesAreDispatchedUnderThePortsSlotInOrder) {
  Recorder mine, other;
  Registration r1(6, -1, &mine, kSlot);
  Registration r2(6, -1, &other, kSlot + 1);
  OpenLink();
  // A frame in two pieces, then two frames in one write, garbage between.
  ASSERT_TRUE(peer.Send({0x01, 0x06, 0x00}));
  ASSERT_TRUE(peer.Take(1, 150).empty());  // give the first piece time to arrive alone
  ASSERT_TRUE(peer.Send({0x20, 0x05, 0x00, 0x03}));
  ASSERT_TRUE(peer.Send({0x01, 0x06, 0x00, 0x21, 0xFE, 0xFF, 0x03, 0x77, 0x01, 0x06, 0x00, 0x22, 0x78, 0x56, 0x34,
                         0x12, 0x03}));
  ASSERT_TRUE(mine.WaitCount(3));
  auto items = mine.Items();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].address, 0x20);
  EXPECT_EQ(items[0].value, 5);
  EXPECT_EQ(items[1].address, 0x21);
  EXPECT_EQ(items[1].value, -2);
  EXPECT_EQ(items[2].address, 0x22);
  EXPECT_EQ(items[2].value, 0x12345678);
  for (auto& i : items) EXPECT_EQ(i.slot, kSlot);
  for (Port* s : mine.Sources()) EXPECT_EQ(s, port);
  EXPECT_TRUE(other.Items().empty());
}

// Noise landing inside frames on the line: a frame whose body no longer
// fits its type never becomes a value; the clean frames around it do.
TEST_F(PortUSBTest, NoiseInsideFramesNeverBecomesAValue) {
  Recorder mine;
  Registration r(6, -1, &mine, kSlot);
  OpenLink();
  ASSERT_TRUE(peer.Send({0x01, 0x06, 0x00, 0x20, 0x05, 0x00, 0x03,         // good
                         0x01, 0x06, 0x00, 0x21, 0xFE, 0x77, 0xFF, 0x03,   // a byte too many
                         0x01, 0x06, 0x00, 0x21, 0xFE, 0x03,               // a byte lost
                         0x01, 0x06, 0x00, 0x21, 0x1A, 0x50, 0xFF, 0x03,   // a stray escape
                         0x01, 0x06, 0x00, 0x22, 0x1A, 0x5A, 0x00, 0x03}));  // good, value 0x1A
  ASSERT_TRUE(mine.WaitCount(2));
  ASSERT_FALSE(mine.WaitCount(3, 200));
  auto items = mine.Items();
  EXPECT_EQ(items[0].address, 0x20);
  EXPECT_EQ(items[0].value, 5);
  EXPECT_EQ(items[1].address, 0x22);
  EXPECT_EQ(items[1].value, 0x1A);
}

// The receive loop's decode step fed from a byte source dispatches as the
// receive thread does: a frame split over reads once, under the port's slot.
TEST_F(PortUSBTest, ReceivePathFedFromAByteSource) {
  Recorder mine;
  Registration r(6, -1, &mine, kSlot);
  struct Source {
    std::vector<Bytes> pieces;
    size_t next = 0;
  } source{{{0x01, 0x06, 0x00}, {0x20, 0x05, 0x00, 0x03, 0x01, 0x06}, {0x00, 0x21, 0xFE, 0xFF, 0x03}}};
  port->ReceiveFrom(
      [](void* context, uint8_t* dest, int room) {
        auto& src = *static_cast<Source*>(context);
        if (src.next >= src.pieces.size()) return 0;
        const Bytes& b = src.pieces[src.next++];
        int n = std::min(int(b.size()), room);
        memcpy(dest, b.data(), size_t(n));
        return n;
      },
      &source);
  auto items = mine.Items();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].value, 5);
  EXPECT_EQ(items[1].value, -2);
  for (auto& i : items) EXPECT_EQ(i.slot, kSlot);
}

TEST_F(PortUSBTest, RelayedCANFrameArrivesWithItsBytes) {
  Recorder rec;
  Registration r(0x17, -1, &rec, kSlot);
  OpenLink();
  const Bytes frame = {0x01, 0x17, 0x42, 0x1A, 0x43, 0x06, 0x00, 0x10, 0x2C, 0x1A, 0x41, 0x03};
  ASSERT_TRUE(peer.Send(frame));
  ASSERT_TRUE(rec.WaitCount(1));
  Bytes raw = rec.Items()[0].raw;
  EXPECT_EQ(Hex(raw), Hex(frame));
  CANPacket p{};
  port->DecodeCANFrame(reinterpret_cast<const char*>(raw.data()), int(raw.size()), &p);
  EXPECT_EQ(p.id, 0x68400000u);
  EXPECT_EQ(Hex(Bytes(p.data, p.data + p.len)), Hex({0x06, 0x00, 0x10, 0x2C, 0x01}));
}

TEST_F(PortUSBTest, RefusedSourceGetsNoDataButItsEventIsSet) {
  Recorder refusing;
  refusing.accept = false;
  Recorder witness;
  Registration r(6, 0x30, &refusing, kSlot);
  Registration w(6, 0x30, &witness, kSlot);
  OpenLink();
  ASSERT_TRUE(peer.Send({0x01, 0x06, 0x00, 0x30, 0x09, 0x00, 0x03}));
  ASSERT_TRUE(witness.WaitCount(1));
  EXPECT_TRUE(r.request->event.Wait(5000));
  EXPECT_TRUE(refusing.Items().empty());
  ASSERT_FALSE(refusing.Sources().empty());
  EXPECT_EQ(refusing.Sources()[0], port);
}

TEST_F(PortUSBTest, OpenAndCloseResults) {
  EXPECT_EQ(port->Close(), 0);  // never opened
  OpenLink();
  EXPECT_EQ(port->Open(), VEXO_ERR_PORT_ALREADY_OPEN);
  EXPECT_TRUE(port->Running());
  EXPECT_EQ(port->Close(), 0);
  EXPECT_EQ(port->Close(), 0);
  EXPECT_FALSE(port->Running());
  // A closed port sends nothing.
  EXPECT_EQ(port->SendCommand(25), VEXO_ERR_TRANSPORT);
  EXPECT_EQ(port->WriteShort(1, 1, true), VEXO_ERR_TRANSPORT);
  EXPECT_EQ(port->Write("\x01\x19\x03", 3), 0);

  struct Case {
    const char* what;
    const char* name;
  } refused[] = {
      {"no such port", "ttyNONE9"},
      {"empty name", ""},
      {"a path, not a name", "../ttyUSB0"},
      {"too long: its first 11 characters name another port", "ttyUSB0abcdEXTRA"},
  };
  PseudoTerminal decoy;
  ASSERT_TRUE(decoy.Open());
  LinkPort("ttyUSB0abcd", decoy.SlavePath());
  for (const Case& c : refused) {
    PortUSB p(0, c.name);
    EXPECT_EQ(p.Open(), VEXO_ERR_SEND_OR_OPEN) << c.what;
    EXPECT_FALSE(p.Running()) << c.what;
    EXPECT_EQ(p.Close(), 0) << c.what;
  }
  EXPECT_FALSE(decoy.SlaveIsRaw()) << "the long name opened the short one";
  PortUSB fits(0, "ttyUSB0abcd");
  EXPECT_EQ(fits.Open(), 0);
  EXPECT_TRUE(decoy.WaitSlaveRaw(5000));
  EXPECT_EQ(fits.Close(), 0);

  // The name and its NUL, nothing after: a host may size its buffer so.
  char name[sizeof port->name];
  memset(name, 0x5A, sizeof name);
  port->GetName(name);
  EXPECT_STREQ(name, "ttyUSB0");
  EXPECT_EQ(name[8], 0x5A);
  EXPECT_EQ(port->node, -1);
}

// One opener at a time, as with a COM port: a second link on the same line
// would take the first one's replies.
TEST_F(PortUSBTest, APortInUseDoesNotOpen) {
  OpenLink();
  PortUSB other(kSlot + 1, "ttyUSB0");
  EXPECT_EQ(other.Open(), VEXO_ERR_SEND_OR_OPEN);
  EXPECT_FALSE(other.Running());
  EXPECT_EQ(other.SendCommand(25), VEXO_ERR_TRANSPORT);
  EXPECT_EQ(port->Close(), 0);
  EXPECT_EQ(other.Open(), 0);
  EXPECT_EQ(port->Open(), VEXO_ERR_SEND_OR_OPEN);
  EXPECT_EQ(other.SendCommand(25), 0);
  EXPECT_EQ(Hex(peer.Take(3)), Hex({0x01, 0x19, 0x03}));
  EXPECT_EQ(other.Close(), 0);
  OpenLink();
}

TEST_F(PortUSBTest, RepeatedOpenAndCloseKeepOneReader) {
  Recorder rec;
  Registration r(6, 0x40, &rec, kSlot);
  for (int round = 0; round < 20; round++) {
    ASSERT_EQ(port->Open(), 0) << round;
    ASSERT_TRUE(peer.pty.WaitSlaveRaw(5000));
    ASSERT_EQ(port->SendCommandEx(5, 0x40, 0), 0);
    ASSERT_EQ(Hex(peer.Take(5)), Hex({0x01, 0x05, 0x00, 0x40, 0x03})) << round;
    ASSERT_TRUE(peer.Send({0x01, 0x06, 0x00, 0x40, uint8_t(round + 0x20), 0x00, 0x03}));
    ASSERT_TRUE(rec.WaitCount(size_t(round + 1))) << round;
    ASSERT_EQ(port->Close(), 0);
  }
  // Exactly one dispatch per reply: no second reader ever served the port.
  auto items = rec.Items();
  ASSERT_EQ(items.size(), 20u);
  for (int i = 0; i < 20; i++) EXPECT_EQ(items[size_t(i)].value, i + 0x20);
  // After Close nothing more is dispatched from this port.
  ASSERT_TRUE(peer.Send({0x01, 0x06, 0x00, 0x40, 0x11, 0x00, 0x03}));
  EXPECT_FALSE(rec.WaitCount(21, 300));
}

// A port opened again starts with an empty line, as a freshly opened COM
// port does: a reply that came while it was closed (a read that gave up
// before its answer) never reaches a read made after the open.
TEST_F(PortUSBTest, AReopenedPortDropsWhatCameWhileItWasClosed) {
  Recorder rec;
  Registration r(6, 0x40, &rec, kSlot);
  OpenLink();
  ASSERT_EQ(port->Close(), 0);
  ASSERT_TRUE(peer.Send({0x01, 0x06, 0x00, 0x40, 0x11, 0x00, 0x03}));  // late
  ASSERT_EQ(port->Open(), 0);
  ASSERT_TRUE(peer.Send({0x01, 0x06, 0x00, 0x40, 0x22, 0x00, 0x03}));
  ASSERT_TRUE(rec.WaitCount(1));
  EXPECT_FALSE(rec.WaitCount(2, 300));
  EXPECT_EQ(rec.Items()[0].value, 0x22);
}

TEST_F(PortUSBTest, CloseWhileRepliesPour) {
  Recorder rec;
  Registration r(6, -1, &rec, kSlot);
  std::atomic<bool> stop{false};
  std::thread flood([&] {
    const Bytes frame = {0x01, 0x06, 0x00, 0x50, 0x05, 0x00, 0x03};
    Bytes burst;
    for (int i = 0; i < 50; i++) burst.insert(burst.end(), frame.begin(), frame.end());
    while (!stop) {
      peer.pty.Write(burst.data(), burst.size());
      uint8_t sink[512];
      peer.pty.Read(sink, sizeof sink, 1);
    }
  });
  for (int round = 0; round < 30; round++) {
    ASSERT_EQ(port->Open(), 0);
    port->SendCommand(25);
    ASSERT_EQ(port->Close(), 0);
  }
  stop = true;
  flood.join();
}

TEST_F(PortUSBTest, CloseFromInsideADispatchedHandler) {
  Recorder rec;
  std::atomic<int> closeResult{1};
  rec.onData = [&] { closeResult = port->Close(); };
  Registration r(6, 0x60, &rec, kSlot);
  OpenLink();
  // The second frame of the same read must not be dispatched once closed.
  ASSERT_TRUE(peer.Send({0x01, 0x06, 0x00, 0x60, 0x11, 0x00, 0x03, 0x01, 0x06, 0x00, 0x60, 0x12, 0x00, 0x03}));
  ASSERT_TRUE(rec.WaitCount(1));
  EXPECT_FALSE(rec.WaitCount(2, 300));
  EXPECT_EQ(closeResult.load(), 0);
  EXPECT_FALSE(port->Running());
  EXPECT_EQ(port->SendCommand(25), VEXO_ERR_TRANSPORT);

  // The port opens again and is served by one new reader.
  rec.onData = nullptr;
  OpenLink();
  ASSERT_TRUE(peer.Send({0x01, 0x06, 0x00, 0x60, 0x13, 0x00, 0x03}));
  ASSERT_TRUE(rec.WaitCount(2));
  EXPECT_FALSE(rec.WaitCount(3, 200));
  EXPECT_EQ(rec.Items()[1].value, 0x13);
}

TEST_F(PortUSBTest, CloseAndReopenFromInsideAHandler) {
  Recorder rec;
  std::atomic<int> reopened{1};
  std::atomic<bool> once{false};
  rec.onData = [&] {
    if (once.exchange(true)) return;
    port->Close();
    reopened = port->Open();
  };
  Registration r(6, 0x61, &rec, kSlot);
  OpenLink();
  ASSERT_TRUE(peer.Send({0x01, 0x06, 0x00, 0x61, 0x11, 0x00, 0x03}));
  ASSERT_TRUE(rec.WaitCount(1));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (reopened == 1 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(reopened.load(), 0);
  ASSERT_TRUE(peer.Send({0x01, 0x06, 0x00, 0x61, 0x12, 0x00, 0x03}));
  ASSERT_TRUE(rec.WaitCount(2));
  EXPECT_FALSE(rec.WaitCount(3, 200));
}

// A handler on another link's receive thread holds the registry's lock and
// closes this port while this port's reader waits for that lock: Close must
// not wait for ever, and the reader must dispatch nothing once it gets in.
TEST_F(PortUSBTest, CloseWhileTheRegistryLockIsHeld) {
  Recorder rec;
  Registration r(6, 0x70, &rec, kSlot);
  OpenLink();
  PendingRequests.Lock();
  ASSERT_TRUE(peer.Send({0x01, 0x06, 0x00, 0x70, 0x11, 0x00, 0x03}));
  peer.Take(1, 100);  // let the reader reach the lock
  std::atomic<int> result{1};
  std::thread closer([&] { result = port->Close(); });
  // The closer is bounded; join it with the lock still held.
  closer.join();
  EXPECT_EQ(result.load(), 0);
  EXPECT_FALSE(port->Running());
  PendingRequests.Unlock();
  EXPECT_FALSE(rec.WaitCount(1, 300));
  // The line is released by the old reader; until then it is in use.
  int opened = -1;
  for (int i = 0; i < 250 && (opened = port->Open()) != 0; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(opened, 0);
  ASSERT_TRUE(peer.Send({0x01, 0x06, 0x00, 0x70, 0x12, 0x00, 0x03}));
  ASSERT_TRUE(rec.WaitCount(1));
  EXPECT_EQ(rec.Items()[0].value, 0x12);
}

TEST_F(PortUSBTest, PeerHangsUpInTheMiddle) {
  std::string pattern = std::string(VEXO_FIXTURES) + "/core_device/tree*.dev";
  Device* device = new Device(kSlot, pattern.c_str());
  device->BindPort(port);
  DeviceTable::Place(kSlot, device);
  OpenLink();

  // A read answered by the drive ("ip3" lives at address 3, sent stuffed).
  std::thread drive([&] {
    Bytes cmd = peer.Take(6);
    if (Hex(cmd) == Hex({0x01, 0x05, 0x00, 0x1A, 0x43, 0x03})) peer.Send({0x01, 0x06, 0x00, 0x1A, 0x43, 0x2A, 0x00, 0x03});
  });
  double v = 0;
  EXPECT_EQ(device->ReadVal("ip3", &v), 0);
  EXPECT_EQ(v, 42);
  drive.join();

  // Half a frame, then the drive goes away.
  ASSERT_TRUE(peer.Send({0x01, 0x06, 0x00}));
  peer.pty.Close();
  auto start = std::chrono::steady_clock::now();
  std::clock_t cpuBefore = std::clock();
  EXPECT_NE(device->ReadVal("ip3", &v), 0);
  // The reader must not spin on the hung-up line. The read fails at once
  // (nothing could be sent), so watch the process over a pause of its own.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  double cpu = double(std::clock() - cpuBefore) / CLOCKS_PER_SEC;
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_LT(cpu, 0.5 * wall) << "busy receive loop on a hung-up line";
  EXPECT_TRUE(port->Running());

  // Closing the hung-up line works; a new line under the same name opens.
  EXPECT_EQ(port->Close(), 0);
  ASSERT_TRUE(peer.Start("ttyUSB0"));
  OpenLink();
  std::thread drive2([&] {
    Bytes cmd = peer.Take(6);
    if (Hex(cmd) == Hex({0x01, 0x05, 0x00, 0x1A, 0x43, 0x03})) peer.Send({0x01, 0x06, 0x00, 0x1A, 0x43, 0x07, 0x00, 0x03});
  });
  EXPECT_EQ(device->ReadVal("ip3", &v), 0);
  EXPECT_EQ(v, 7);
  drive2.join();
  // The device holds a reference and closes the port when retired.
  DeviceTable::Retire(kSlot);
  EXPECT_FALSE(port->Running());
}

}  // namespace

namespace {
// A handler that, as a gateway does with its carrier, decodes through the
// port that delivered the reply. Once told the port is gone it only records
// that it was reached (instead of touching freed memory).
class DecodingHandler : public Requests::RequestHandler {
 public:
  std::atomic<bool> portGone{false};
  std::atomic<bool> reachedAfterDelete{false};
  std::atomic<int> decoded{0};
  bool Accept(Port* source) override {
    if (portGone) {
      reachedAfterDelete = true;
      return false;
    }
    CANPacket p{};
    const char frame[] = {0x01, 0x17, 0x42, 0x00, 0x03};
    source->DecodeCANFrame(frame, 5, &p);
    decoded++;
    return true;
  }
  void OnData(int, int, double, const unsigned char*, int) override {}
};
}  // namespace

// A long host callback holds a relayed frame's dispatch while the port is
// deleted: the port must not be freed before that dispatch (which hands the
// port to the next handler) has returned.
TEST_F(PortUSBTest, DeletedWhileALongCallbackRunsInItsDispatch) {
  Recorder slow;
  std::atomic<bool> inside{false};
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  slow.onData = [&] {
    inside = true;
    std::unique_lock<std::mutex> g(m);
    cv.wait_for(g, std::chrono::seconds(10), [&] { return release; });
  };
  Registration first(0x17, -1, &slow, kSlot);
  DecodingHandler decoder;
  Requests::Request* second = PendingRequests.Register(0x17, -1, &decoder, kSlot);
  OpenLink();
  ASSERT_TRUE(peer.Send({0x01, 0x17, 0x42, 0x00, 0x06, 0x03}));
  ASSERT_TRUE(slow.WaitCount(1));
  // The callback outlasts the close's own wait for the thread.
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(2600));
    std::lock_guard<std::mutex> g(m);
    release = true;
    cv.notify_all();
  });
  port->Release();  // the last holder: the port is deleted
  port = nullptr;
  decoder.portGone = true;
  releaser.join();
  // The dispatch has gone on to the decoding handler by now, or never will.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(decoder.reachedAfterDelete.load()) << "the port was freed under its receive thread's dispatch";
  EXPECT_EQ(decoder.decoded.load(), 1);
  PendingRequests.Remove(second);
}

namespace {
// Waits (bounded) until a host thread reads the port's line itself.
bool WaitHostReading(PortUSB* port, int timeoutMs = 5000) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!port->HostReading()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}
}  // namespace

// A host thread waiting for its reply reads the line itself: it takes its
// own reply, and every other reply it meets (a stream's values, another
// request's answer) still reaches its handler on the receive thread, in
// order, none lost.
TEST_F(PortUSBTest, AHostReadingTheLineKeepsOthersRepliesOnTheReceiveThread) {
  Recorder others;
  std::mutex idsLock;
  std::vector<std::thread::id> otherThreads;
  others.onData = [&] {
    std::lock_guard<std::mutex> g(idsLock);
    otherThreads.push_back(std::this_thread::get_id());
  };
  Registration stream(6, 0x50, &others, kSlot);
  OpenLink();
  constexpr int kRounds = 20;
  for (int round = 0; round < kRounds; round++) {
    Recorder mine;
    Requests::Request* r = PendingRequests.Register(6, 0x60, &mine, kSlot);
    std::thread drive([&] {
      // The replies come once the host reads: the values around its own
      // must be put aside for the receive thread.
      // Sent anyway when the receive thread still had the line: the
      // reply then comes by hand-over, and must be right all the same.
      WaitHostReading(port, 500);
      // (Values above 0x1A need no escape.)
      peer.Send({0x01, 0x06, 0x00, 0x50, uint8_t(0x20 + 2 * round), 0x00, 0x03,  //
                 0x01, 0x06, 0x00, 0x60, uint8_t(0x60 + round), 0x00, 0x03,      //
                 0x01, 0x06, 0x00, 0x50, uint8_t(0x21 + 2 * round), 0x00, 0x03});
    });
    EXPECT_TRUE(port->WaitReply(r, 5000));
    drive.join();
    PendingRequests.Remove(r);
    ASSERT_EQ(mine.Items().size(), 1u);
    EXPECT_EQ(mine.Items()[0].value, 0x60 + round);
    ASSERT_TRUE(others.WaitCount(size_t(2 * round + 2)));
  }
  auto items = others.Items();
  ASSERT_EQ(items.size(), size_t(2 * kRounds));
  for (int i = 0; i < 2 * kRounds; i++) EXPECT_EQ(items[size_t(i)].value, 0x20 + i);
  std::lock_guard<std::mutex> g(idsLock);
  for (auto id : otherThreads) EXPECT_NE(id, std::this_thread::get_id());
  EXPECT_FALSE(port->HostReading());
}

// The host takes the line over before it sends, so even a reply that is
// there before its send returns reaches it directly, never by way of the
// receive thread; a send that fails gives the line back at once.
TEST_F(PortUSBTest, SendAndWaitReplyTakesTheLineBeforeItSends) {
  std::mutex idsLock;
  std::vector<std::thread::id> mineThreads, laterThreads;
  Recorder mine, later;
  mine.onData = [&] {
    std::lock_guard<std::mutex> g(idsLock);
    mineThreads.push_back(std::this_thread::get_id());
  };
  later.onData = [&] {
    std::lock_guard<std::mutex> g(idsLock);
    laterThreads.push_back(std::this_thread::get_id());
  };
  OpenLink();
  Requests::Request* r = PendingRequests.Register(6, 0x60, &mine, kSlot);
  Requests::Request* unsent = PendingRequests.Register(6, 0x61, &later, kSlot);
  bool heldWhileSending = false;
  EXPECT_TRUE(port->SendAndWaitReply(
      r,
      [&] {
        heldWhileSending = port->HostReading();
        return peer.Send({0x01, 0x06, 0x00, 0x60, 0x44, 0x00, 0x03});
      },
      5000));
  EXPECT_TRUE(heldWhileSending);
  ASSERT_EQ(mine.Items().size(), 1u);
  EXPECT_EQ(mine.Items()[0].value, 0x44);

  EXPECT_FALSE(port->SendAndWaitReply(unsent, [] { return false; }, 20000));
  EXPECT_FALSE(port->HostReading());
  ASSERT_TRUE(peer.Send({0x01, 0x06, 0x00, 0x61, 0x45, 0x00, 0x03}));
  ASSERT_TRUE(later.WaitCount(1));
  PendingRequests.Remove(r);
  PendingRequests.Remove(unsent);
  std::lock_guard<std::mutex> g(idsLock);
  EXPECT_EQ(mineThreads, std::vector<std::thread::id>{std::this_thread::get_id()});
  ASSERT_EQ(laterThreads.size(), 1u);
  EXPECT_NE(laterThreads[0], std::this_thread::get_id());
}

// Closing the port while a host thread reads its line ends that read at
// once, and the line is closed behind it (the port opens again).
TEST_F(PortUSBTest, CloseWhileAHostReadsTheLine) {
  Recorder mine;
  Requests::Request* r = PendingRequests.Register(6, 0x60, &mine, kSlot);
  OpenLink();
  std::atomic<bool> got{true};
  std::atomic<bool> returned{false};
  std::thread host([&] {
    got = port->WaitReply(r, 20000);
    returned = true;
  });
  ASSERT_TRUE(WaitHostReading(port));
  auto closedAt = std::chrono::steady_clock::now();
  EXPECT_EQ(port->Close(), 0);
  host.join();
  EXPECT_FALSE(got.load());
  // Far below the read's own 20 s: the close woke it.
  EXPECT_LT(std::chrono::steady_clock::now() - closedAt, std::chrono::seconds(10));
  PendingRequests.Remove(r);
  EXPECT_FALSE(port->HostReading());
  OpenLink();
  Recorder again;
  Registration next(6, 0x61, &again, kSlot);
  ASSERT_TRUE(peer.Send({0x01, 0x06, 0x00, 0x61, 0x21, 0x00, 0x03}));
  ASSERT_TRUE(again.WaitCount(1));
}

// A reply that answers the host's read and a subscription at once (a stream
// of the same parameter) goes to the receive thread; the host hands the line
// back and takes its reply from there, well within its time.
TEST_F(PortUSBTest, AReplySharedWithASubscriptionReachesTheHostToo) {
  Recorder stream;
  Registration sub(6, 0x60, &stream, kSlot);
  OpenLink();
  Recorder mine;
  Requests::Request* r = PendingRequests.Register(6, 0x60, &mine, kSlot);
  std::thread drive([&] {
    WaitHostReading(port, 500);
    peer.Send({0x01, 0x06, 0x00, 0x60, 0x44, 0x00, 0x03});
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(port->WaitReply(r, 20000));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  drive.join();
  PendingRequests.Remove(r);
  ASSERT_EQ(mine.Items().size(), 1u);
  EXPECT_EQ(mine.Items()[0].value, 0x44);
  ASSERT_TRUE(stream.WaitCount(1));
}

// A host read that goes unanswered while another request's replies pour in
// hands the line back to the receive thread instead of holding them all for
// its whole wait: they are delivered while the read still waits, and its
// reply, once it comes, still reaches it.
TEST_F(PortUSBTest, RepliesForOthersDoNotWaitForAnUnansweredRead) {
  Recorder others;
  Registration stream(6, 0x50, &others, kSlot);
  OpenLink();
  Recorder mine;
  Requests::Request* r = PendingRequests.Register(6, 0x60, &mine, kSlot);
  std::atomic<bool> returned{false};
  std::atomic<bool> got{false};
  std::thread host([&] {
    got = port->WaitReply(r, 20000);
    returned = true;
  });
  WaitHostReading(port, 500);
  constexpr int kFrames = 1000;
  Bytes flood;
  for (int i = 0; i < kFrames; i++) {
    const Bytes frame = {0x01, 0x06, 0x00, 0x50, uint8_t(0x20 + i % 200), 0x00, 0x03};
    flood.insert(flood.end(), frame.begin(), frame.end());
  }
  ASSERT_TRUE(peer.Send(flood));
  EXPECT_TRUE(others.WaitCount(kFrames, 5000));
  EXPECT_FALSE(returned.load());
  ASSERT_TRUE(peer.Send({0x01, 0x06, 0x00, 0x60, 0x45, 0x00, 0x03}));
  host.join();
  EXPECT_TRUE(got.load());
  PendingRequests.Remove(r);
  ASSERT_EQ(mine.Items().size(), 1u);
  EXPECT_EQ(mine.Items()[0].value, 0x45);
  auto items = others.Items();
  ASSERT_EQ(items.size(), size_t(kFrames));
  for (int i = 0; i < kFrames; i++) EXPECT_EQ(items[size_t(i)].value, 0x20 + i % 200) << i;
}

namespace {
// Waits until r holds exactly refs references.
bool WaitRefs(Requests::Request* r, int refs, int timeoutMs = 5000) {
  return WaitFor([=] { return r->refCount.load() == refs; }, timeoutMs);
}

// Runs a function when the scope ends, however it ends.
template <class F>
struct ScopeExit {
  F f;
  ~ScopeExit() { f(); }
};
template <class F>
ScopeExit(F) -> ScopeExit<F>;
}  // namespace

// Every dispatch gives back the references it took, on the receive thread's
// path and on a reading host thread's with its hand-over: each request is
// left with its maker's one. A request removed while the batch a host
// handed over for it still waits (the receive thread is busy in an earlier
// handler) is waited for, handed nothing, and released once.
TEST_F(PortUSBTest, DispatchesLeaveOnlyTheMakersReferenceAndARemovalWaitsForAHandedBatch) {
  std::mutex m;
  std::condition_variable cv;
  bool entered = false, go = false;
  Recorder blocking, removed, mine;
  blocking.onData = [&] {
    std::unique_lock<std::mutex> g(m);
    entered = true;
    cv.notify_all();
    cv.wait_for(g, std::chrono::seconds(10), [&] { return go; });
  };
  Registration a(6, 0x50, &blocking, kSlot);
  Registration b(6, 0x51, &removed, kSlot);
  std::optional<Registration> r;  // the host read's request, made below
  std::thread host, remover;
  bool hostAnswered = false;
  // On every way out (a failed ASSERT included): lets the blocked handler
  // go, answers the host's read if that was not done, and joins both
  // threads before the registrations above are withdrawn.
  ScopeExit finish{[&] {
    {
      std::lock_guard<std::mutex> g(m);
      go = true;
    }
    cv.notify_all();
    if (host.joinable()) {
      if (!hostAnswered) peer.Send({0x01, 0x06, 0x00, 0x60, 0x24, 0x00, 0x03});
      host.join();
    }
    if (remover.joinable()) remover.join();
  }};
  OpenLink();

  // The receive thread's own path.
  {
    std::lock_guard<std::mutex> g(m);
    go = true;
  }
  ASSERT_TRUE(peer.Send({0x01, 0x06, 0x00, 0x50, 0x21, 0x00, 0x03}));
  ASSERT_TRUE(blocking.WaitCount(1));
  EXPECT_TRUE(WaitRefs(a.request, 1));
  {
    std::lock_guard<std::mutex> g(m);
    entered = false;
    go = false;
  }

  // A host read: 0x50 is handed over and its handler holds the receive
  // thread; 0x51 is handed over behind it and waits.
  r.emplace(6, 0x60, &mine, kSlot);
  std::atomic<bool> got{false};
  host = std::thread([&, request = r->request] { got = port->WaitReply(request, 20000); });
  ASSERT_TRUE(WaitHostReading(port));
  ASSERT_TRUE(peer.Send({0x01, 0x06, 0x00, 0x50, 0x22, 0x00, 0x03}));
  {
    std::unique_lock<std::mutex> g(m);
    ASSERT_TRUE(cv.wait_for(g, std::chrono::seconds(5), [&] { return entered; }))
        << "a reply for another request waited for the host's read";
  }
  ASSERT_TRUE(peer.Send({0x01, 0x06, 0x00, 0x51, 0x23, 0x00, 0x03}));
  ASSERT_TRUE(WaitRefs(b.request, 2)) << "the reply for 0x51 was not matched when it came";
  std::atomic<bool> removing{false}, removedDone{false};
  // The remover withdraws b itself: b's scope end must not do it again.
  remover = std::thread([&, request = std::exchange(b.request, nullptr)] {
    removing = true;
    PendingRequests.Remove(request);
    removedDone = true;
  });
  // Remove is (about to be) called: the sleep gives it time to return if it
  // did not wait.
  WaitFor([&] { return removing.load(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(removedDone.load()) << "Remove did not wait for the handed batch";
  {
    std::lock_guard<std::mutex> g(m);
    go = true;
  }
  cv.notify_all();
  remover.join();
  EXPECT_EQ(removed.Items().size(), 0u);
  hostAnswered = true;  // the answer goes now; should it fail, a second try would too
  ASSERT_TRUE(peer.Send({0x01, 0x06, 0x00, 0x60, 0x24, 0x00, 0x03}));
  host.join();
  EXPECT_TRUE(got.load());
  ASSERT_EQ(blocking.Items().size(), 2u);
  EXPECT_EQ(blocking.Items()[1].value, 0x22);
  EXPECT_TRUE(WaitRefs(a.request, 1));
  EXPECT_TRUE(WaitRefs(r->request, 1));
}
