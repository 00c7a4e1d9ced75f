// Through the exports, against the simulator's slave segment on a veth pair
// (library end e-ec1, slaves in namespace ec1), inside scripts/netns-run.
#include <gtest/gtest.h>


#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/socket.h>

#include "core/MessageLog.h"
#include "ethercat/DispatcherEtherCAT.h"
#include "ethercat/EtherCATDispatchers.h"
#include "ethercat/SlaveEnumerator.h"
#include "platform/Clock.h"
#include "platform/testing/NetNamespace.h"
#include "sim/DriveModel.h"
#include "sim/EtherCATSlaveSegment.h"
#include "tests/ethercat/SegmentLoop.h"
#include "tests/ethercat/ThreadCount.h"
#include "tests/support/WaitFor.h"
#include "vexo.h"

namespace {

const std::string kFixtureDir = std::string(VEXO_FIXTURES) + "/ethernet";

bool InPrivateNetwork() {
  const char* v = getenv("VEXO_NETNS");
  return v && strcmp(v, "1") == 0 && getenv("VEXO_NETNS_DRIVE");
}

// A segment namespace (ec1 unless named) with n simulated slaves on its
// eth0. A removed namespace's veth pair goes away asynchronously: a second
// segment in one run takes another name.
class Segment {
 public:
  explicit Segment(int n, std::string name = "ec1") : name_(std::move(name)) {
    std::string cmd = std::string(getenv("VEXO_NETNS_DRIVE")) + " ecat " + name_;
    ok_ = system(cmd.c_str()) == 0;
    std::vector<sim::DriveModel*> raw;
    for (int i = 0; i < n; i++) {
      models.push_back(std::make_unique<sim::DriveModel>());
      models.back()->LoadDescription(kFixtureDir + "/tree.dev");
      raw.push_back(models.back().get());
    }
    segment = std::make_unique<sim::EtherCATSlaveSegment>(raw);
  }
  bool Start() {
    if (!ok_) return false;
    NetNamespace inside(name_.c_str());
    return inside.Entered() && segment->Start("eth0");
  }
  ~Segment() {
    segment->Stop();
    if (ok_) (void)!system((std::string(getenv("VEXO_NETNS_DRIVE")) + " del " + name_).c_str());
  }
  std::vector<std::unique_ptr<sim::DriveModel>> models;
  std::unique_ptr<sim::EtherCATSlaveSegment> segment;

 private:
  std::string name_;
  bool ok_ = false;
};

std::atomic<int> callbacks{0};
std::atomic<int> lastAddress{-1};
void OnValue(int, int address, double, const unsigned char*, int) {
  lastAddress = address;
  callbacks++;
}

std::vector<std::string> TakeMessages() {
  std::vector<std::string> out;
  char line[256];
  while (DllMessages.Size() > 0) {
    GetVexoDllMessage(line);
    out.push_back(line);
  }
  return out;
}

class EtherCATEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!InPrivateNetwork()) GTEST_SKIP() << "runs only under scripts/netns-run";
    setenv("VEXO_DEVICE_DIR", kFixtureDir.c_str(), 1);
    callbacks = 0;
  }
  // Three slaves, the second refusing PREOP: two devices, ECAT:1 and ECAT:3.
  std::unique_ptr<Segment> ScanThree() {
    auto seg = std::make_unique<Segment>(3);
    sim::SlaveMisbehaviour refuse;
    refuse.refusePreop = true;
    seg->segment->Slave(1).SetMisbehaviour(refuse);
    EXPECT_TRUE(seg->Start());
    EXPECT_EQ(1, InitParser());
    testing::internal::CaptureStdout();
    int n = EnumDevices(false);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(2, n);
    size_t first = out.find("Slave was not initailized properly\n");
    EXPECT_NE(std::string::npos, first);
    EXPECT_EQ(std::string::npos, out.find("Slave was not initailized properly\n", first + 1));
    return seg;
  }
};

// Sends n broadcast frames of EtherType 0x88B5 (local experimental) out of
// the named interface of the calling thread's namespace.
bool SendOtherFrames(const char* interface, int n) {
  int fd = socket(AF_PACKET, SOCK_RAW, htons(0x88B5));
  if (fd < 0) return false;
  sockaddr_ll to{};
  to.sll_family = AF_PACKET;
  to.sll_ifindex = int(if_nametoindex(interface));
  to.sll_halen = 6;
  memset(to.sll_addr, 0xFF, 6);
  uint8_t frame[60] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02, 0x11, 0x22, 0x33, 0x44, 0x55, 0x88, 0xB5};
  bool ok = to.sll_ifindex > 0;
  for (int i = 0; ok && i < n; i++)
    ok = sendto(fd, frame, sizeof frame, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) == ssize_t(sizeof frame);
  close(fd);
  return ok;
}

// A master is opened on every adapter, where other traffic flows too (a TCP
// drive's stream, the host's own): only EtherCAT frames ever reach its
// capture, so that traffic never wakes it.
TEST_F(EtherCATEndToEnd, OtherTrafficNeverReachesTheMaster) {
  Segment seg(1);
  ASSERT_TRUE(seg.Start());
  DispatcherEtherCAT master("e-ec1");
  {
    NetNamespace inside("ec1");
    ASSERT_TRUE(inside.Entered());
    ASSERT_TRUE(SendOtherFrames("eth0", 200));
  }
  // The count's answer comes after those frames on the same wire.
  SlaveEnumerator count(&master);
  testing::internal::CaptureStdout();
  count.Run();
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(1, count.count);
  EXPECT_EQ(0, master.OtherFramesSeen());
}

TEST_F(EtherCATEndToEnd, ScanNamesSlavesAndSkipsTheOneRefusingPreop) {
  auto seg = ScanThree();
  char name[64] = {};
  ASSERT_EQ(0, GetPortName(1, name));
  EXPECT_STREQ("ECAT:1", name);
  ASSERT_EQ(0, GetPortName(2, name));
  EXPECT_STREQ("ECAT:3", name);
  EXPECT_EQ(VEXO_ERR_BAD_HANDLE, GetPortName(3, name));
  // Closed until opened.
  double v;
  EXPECT_EQ(VEXO_ERR_PORT_NOT_OPEN, ReadVal(1, "gain", &v));
  EXPECT_EQ(2, seg->segment->Slave(0).ALStatus());
  EXPECT_EQ(0x11, seg->segment->Slave(1).ALStatus());
}

TEST_F(EtherCATEndToEnd, DeviceExportsOverTheMailbox) {
  auto seg = ScanThree();
  seg->models[0]->SetValue("gain", 1234);
  seg->models[0]->SetValue("pos", -2.5);
  ASSERT_EQ(0, OpenPort(1));
  double v = 0;
  ASSERT_EQ(0, ReadVal(1, "gain", &v));
  EXPECT_EQ(1234, v);
  ASSERT_EQ(0, ReadVal(1, "pos", &v));
  EXPECT_DOUBLE_EQ(-2.5, v);
  EXPECT_EQ(0, WriteVal(1, "gain", 77));
  EXPECT_EQ(0, WriteValNoSave(1, "pos", 1.25));
  ASSERT_EQ(0, ReadVal(1, "gain", &v));
  EXPECT_EQ(77, v);
  ASSERT_EQ(0, ReadVal(1, "pos", &v));
  EXPECT_DOUBLE_EQ(1.25, v);
  bool sawSave = false, sawNoSave = false;
  for (const auto& r : seg->models[0]->History()) {
    if (r.cmd == 0x07 && r.address == 0x0123 && r.value == 77) sawSave = true;
    if (r.cmd == 0x13 && r.address == 0x0200 && r.value == 0x14000) sawNoSave = true;
  }
  EXPECT_TRUE(sawSave);
  EXPECT_TRUE(sawNoSave);

  // Streams.
  seg->models[0]->SetStreamPeriodMs(2);
  ASSERT_EQ(0, AddParamToStream(1, "gain", &OnValue));
  ASSERT_EQ(0, StartStream(1));
  EXPECT_TRUE(WaitFor([] { return callbacks.load() >= 50; }, 5000));
  EXPECT_EQ(0x0123, lastAddress.load());
  EXPECT_EQ(0, StopStream(1));
  EXPECT_EQ(0, RemoveParamFromStream(1, "gain"));

  // Wait-steps.
  callbacks = 0;
  ASSERT_EQ(0, StartWaitStep(1, &OnValue));
  EXPECT_TRUE(seg->models[0]->EmitWaitStep(7));
  EXPECT_TRUE(WaitFor([] { return callbacks.load() >= 1; }, 3000));
  EXPECT_EQ(0, StopWaitStep(1));

  // Program transfer.
  const short words[5] = {1, -2, 0x0103, 0x1A1A, 0x7FFF};
  EXPECT_EQ(5 | 9 << 8, WriteProgram(1, 2, words, 5, 9));
  short back[255] = {};
  int info = -1;
  ASSERT_EQ(5, LoadProgram(1, 2, back, &info));
  EXPECT_EQ(9, info);
  for (int i = 0; i < 5; i++) {
    EXPECT_EQ(words[i], back[i]) << i;
  }

  // The closed slave (handle 2, station 3) was never asked for anything.
  EXPECT_EQ(0, seg->segment->Slave(2).MailboxMessages());
  EXPECT_EQ(0, ClosePort(1));
  EXPECT_EQ(VEXO_ERR_PORT_NOT_OPEN, ReadVal(1, "gain", &v));
}

TEST_F(EtherCATEndToEnd, UploadsFirmwareWithProgressLines) {
  auto seg = ScanThree();
  TakeMessages();
  std::string path = NewTempFile("ecat-fw");
  FILE* f = fopen(path.c_str(), "wb");
  for (int i = 0; i < 300; i++) fputc(i & 0xFF, f);
  fclose(f);
  // The port need not be open.
  EXPECT_EQ(0, UploadDeviceFirmware(2, path.c_str()));
  EXPECT_EQ((std::vector<std::string>{"Uploading", "Uploading 37%", "Uploading 74%", "Uploading 100%", "Verifying",
                                      "Verifying 37%", "Verifying 74%", "Verifying 100%", "Starting"}),
            TakeMessages());
  EXPECT_EQ(75u, seg->segment->Slave(2).FirmwareWords().size());
  EXPECT_EQ(1, seg->segment->Slave(2).FirmwareStarts());
  EXPECT_EQ(VEXO_ERR_TRANSPORT, UploadDeviceFirmware(1, "/nonexistent"));
  remove(path.c_str());
}

// A firmware upload on the host's thread while the mailbox thread polls the
// same open slave and carries reads of another thread: the transactions take
// turns in the master's one consumer slot, so all of them succeed.
TEST_F(EtherCATEndToEnd, FirmwareUploadBesideTheMailboxThread) {
  auto seg = ScanThree();
  TakeMessages();
  ASSERT_EQ(0, OpenPort(2));
  seg->models[2]->SetValue("gain", 9);
  std::string path = NewTempFile("ecat-fw-busy");
  FILE* f = fopen(path.c_str(), "wb");
  for (int i = 0; i < 2000; i++) fputc((i * 7) & 0xFF, f);
  fclose(f);
  std::atomic<bool> done{false};
  std::atomic<int> reads{0}, failed{0};
  std::thread reader([&] {
    while (!done.load()) {
      double v = 0;
      int r = ReadVal(2, "gain", &v);
      if (r != 0 || v != 9) failed++;
      reads++;
    }
  });
  int r = UploadDeviceFirmware(2, path.c_str());
  done = true;
  reader.join();
  remove(path.c_str());
  EXPECT_EQ(0, r);
  EXPECT_EQ(0, failed.load());
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(500u, seg->segment->Slave(2).FirmwareWords().size());
}

// The master's turn goes round in order: while the mailbox thread polls two
// open slaves back to back, a firmware upload on the host's thread waits at
// most one poll per exchange of its own (37 for 2000 bytes: 18 blocks, 18
// verifies, the start), never a run of polls.
TEST_F(EtherCATEndToEnd, AnUploadTakesTurnsWithTheMailboxPolls) {
  auto seg = ScanThree();
  ASSERT_EQ(0, OpenPort(1));
  ASSERT_EQ(0, OpenPort(2));
  std::string path = NewTempFile("ecat-fw-turns");
  FILE* f = fopen(path.c_str(), "wb");
  for (int i = 0; i < 2000; i++) fputc((i * 3) & 0xFF, f);
  fclose(f);
  const long before = seg->segment->Slave(2).MailboxMessages();
  int r = UploadDeviceFirmware(1, path.c_str());
  const long polls = seg->segment->Slave(2).MailboxMessages() - before;
  remove(path.c_str());
  EXPECT_EQ(0, r);
  EXPECT_EQ(500u, seg->segment->Slave(0).FirmwareWords().size());
  EXPECT_LE(polls, 37 + 2);
}

// A second scan stops the mailbox thread before it releases the first
// scan's ports (a polling thread would touch freed ports otherwise: the
// sanitizer runs see it).
TEST_F(EtherCATEndToEnd, SecondScanReplacesPortsUnderARunningMailboxThread) {
  auto seg = ScanThree();
  ASSERT_EQ(0, OpenPort(1));
  ASSERT_EQ(0, OpenPort(2));
  double v;
  ASSERT_EQ(0, ReadVal(2, "gain", &v));
  testing::internal::CaptureStdout();
  EXPECT_EQ(2, EnumDevices(false));
  testing::internal::GetCapturedStdout();
  ASSERT_EQ(0, OpenPort(2));
  seg->models[2]->SetValue("gain", 5);
  ASSERT_EQ(0, ReadVal(2, "gain", &v));
  EXPECT_EQ(5, v);
}

// InitParser after CloseParser retires the earlier masters: no thread of
// theirs is left running.
TEST_F(EtherCATEndToEnd, SetUpAgainRetiresEarlierMasters) {
  auto seg = ScanThree();
  ASSERT_EQ(0, OpenPort(1));
  double v;
  ASSERT_EQ(0, ReadVal(1, "gain", &v));
  int threads = ThreadCount();
  for (int round = 0; round < 2; round++) {
    CloseParser();
    ASSERT_EQ(1, InitParser());
    testing::internal::CaptureStdout();
    EXPECT_EQ(2, EnumDevices(false));
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(0, OpenPort(1));
    ASSERT_EQ(0, ReadVal(1, "gain", &v));
    EXPECT_EQ(threads, ThreadCount());
  }
}

// With a tenth of the frames lost every export still returns one of its
// codes, and none hangs.
TEST_F(EtherCATEndToEnd, FrameLossGivesDefinedCodesAndNeverHangs) {
  auto seg = ScanThree();
  ASSERT_EQ(0, OpenPort(1));
  seg->segment->SetLossPercent(10);
  int ok = 0;
  for (int i = 0; i < 30; i++) {
    double v;
    int r = ReadVal(1, "gain", &v);
    EXPECT_TRUE(r == 0 || r == VEXO_ERR_NO_REPLY) << r;
    ok += r == 0;
    EXPECT_EQ(0, WriteVal(1, "gain", i));
  }
  EXPECT_GT(ok, 0);
  std::string path = NewTempFile("ecat-fw-loss");
  FILE* f = fopen(path.c_str(), "wb");
  for (int i = 0; i < 500; i++) fputc(i & 0xFF, f);
  fclose(f);
  int r = UploadDeviceFirmware(1, path.c_str());
  EXPECT_TRUE(r == 0 || r == VEXO_ERR_TRANSPORT) << r;
  remove(path.c_str());
  short back[255];
  int info;
  r = LoadProgram(1, 0, back, &info);
  EXPECT_TRUE(r >= 0 || r == VEXO_ERR_NO_REPLY || r == VEXO_ERR_SEND_OR_OPEN) << r;
  testing::internal::CaptureStdout();
  int n = EnumDevices(false);
  testing::internal::GetCapturedStdout();
  EXPECT_GE(n, 0);
  EXPECT_LE(n, 2);
  EXPECT_GT(seg->segment->FramesLost(), 0);
}

}  // namespace

namespace {

// Slaves that misbehave during the bring-up cost their slot and nothing
// else; the scan goes on with the next station.
struct BringUpFault {
  const char* what;
  sim::SlaveMisbehaviour mis;
};

TEST_F(EtherCATEndToEnd, SlavesFailingTheirBringUpAreSkipped) {
  sim::SlaveMisbehaviour stuck, noStatus, refuse;
  stuck.stuckInInit = true;
  noStatus.wkcZeroAdo = 0x0130;
  refuse.refusePreop = true;
  const BringUpFault faults[] = {{"never leaves INIT", stuck}, {"AL status unreadable", noStatus}};
  int round = 0;
  for (const BringUpFault& f : faults) {
    SCOPED_TRACE(f.what);
    Segment seg(3, "ec" + std::to_string(++round));
    seg.segment->Slave(0).SetMisbehaviour(f.mis);
    seg.segment->Slave(1).SetMisbehaviour(refuse);
    ASSERT_TRUE(seg.Start());
    ASSERT_EQ(1, InitParser());
    testing::internal::CaptureStdout();
    EXPECT_EQ(1, EnumDevices(false));
    std::string out = testing::internal::GetCapturedStdout();
    size_t first = out.find("Slave was not initailized properly\n");
    ASSERT_NE(std::string::npos, first);
    EXPECT_NE(std::string::npos, out.find("Slave was not initailized properly\n", first + 1));
    char name[64] = {};
    ASSERT_EQ(0, GetPortName(1, name));
    EXPECT_STREQ("ECAT:3", name);
    ASSERT_EQ(0, OpenPort(1));
    double v;
    EXPECT_EQ(0, ReadVal(1, "gain", &v));
    CloseParser();
  }
}

// An open slave whose mailbox never fills: its reads fail within their
// bounds, and the other open slave on the same master is still served.
TEST_F(EtherCATEndToEnd, SlaveWhoseMailboxNeverFillsFailsAlone) {
  auto seg = ScanThree();
  sim::SlaveMisbehaviour empty;
  empty.sm1NeverFills = true;
  seg->segment->Slave(0).SetMisbehaviour(empty);
  ASSERT_EQ(0, OpenPort(1));
  ASSERT_EQ(0, OpenPort(2));
  seg->models[2]->SetValue("gain", 31);
  double v = 0;
  EXPECT_EQ(VEXO_ERR_NO_REPLY, ReadVal(1, "gain", &v));
  int r = VEXO_ERR_NO_REPLY;
  for (int i = 0; i < 5 && r != 0; i++) r = ReadVal(2, "gain", &v);
  EXPECT_EQ(0, r);
  EXPECT_EQ(31, v);
  testing::internal::CaptureStdout();
  EXPECT_EQ(2, EnumDevices(false));  // the stop waits out the bounded poll
  testing::internal::GetCapturedStdout();
}

}  // namespace
