#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <unistd.h>

#include "core/Device.h"
#include "core/DeviceTable.h"
#include "sim/CanBus.h"
#include "sim/CanDrive.h"
#include "tests/ethernet/NetFixture.h"
#include "transport/can/PortCAN.h"
#include "transport/can/RetranslatorCAN.h"
#include "transport/can/RetranslatorList.h"
#include "transport/ethernet/AddressRecord.h"
#include "transport/ethernet/PortEthernet.h"
#include "transport/ethernet/SPSSocket.h"
#include "vexo.h"

namespace {

const std::string kFixtureDir = std::string(VEXO_FIXTURES) + "/ethernet";

// Atomic because OnStream runs on the library's receive thread while the test thread polls these
// counters.
std::atomic<int> streamed{0};
std::atomic<int> lastAddress{-1};
void OnStream(int, int address, double, const unsigned char*, int) {
  lastAddress = address;
  streamed++;
}

// Null both for an empty handle and for a device whose port is not a PortEthernet, since the
// dynamic_cast then fails.
PortEthernet* EthPort(int handle) {
  Device* d = GetDevice(handle);
  return d ? dynamic_cast<PortEthernet*>(d->port) : nullptr;
}

class EthernetExports : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_PRIVATE_NETWORK();
    // Overwrite is 1, so a value left by another test is replaced before any device is added.
    setenv("VEXO_DEVICE_DIR", kFixtureDir.c_str(), 1);
    DeviceTable::RetireAll();
    streamed = 0;
  }
  void TearDown() override {
    DeviceTable::RetireAll();
    Retranslators.Clear();
  }
  // A drive with the fixture's parameters at 10.77.0.21.
  std::unique_ptr<EthDrive> StartDrive() {
    auto d = std::make_unique<EthDrive>("d1", "10.77.0.21");
    // EXPECT rather than ASSERT: gtest's ASSERT macros can only be used in functions returning
    // void.
    EXPECT_TRUE(d->model.LoadDescription(kFixtureDir + "/tree.dev"));
    EXPECT_TRUE(d->Start(true, false));
    return d;
  }
};

TEST_F(EthernetExports, AddDeviceFillsTheLowestFreeSlot) {
  struct Case {
    const char* text;
    const char* connectsTo;
  } cases[] = {
      {"192.168.0.20", "192.168.0.20"},
      {"192.168.000.020", "192.168.0.20"},
      {"10.0.0.300", "10.0.1.44"},
  };
  int h = 1;
  for (const auto& c : cases) {
    EXPECT_EQ(AddDevice(c.text), 0);
    PortEthernet* p = EthPort(h);
    ASSERT_NE(p, nullptr) << c.text;
    char name[43];
    EXPECT_EQ(GetPortName(h, name), 0);
    EXPECT_STREQ(name, c.text);
    EXPECT_STREQ(p->GetRecord()->GetText(), c.connectsTo);
    EXPECT_EQ(p->deviceSlot, h - 1);
    EXPECT_EQ(p->refCount.load(), 1);
    EXPECT_FALSE(p->GetSocket()->IsConnected());  // closed until OpenPort
    EXPECT_EQ(p->GetSocket()->refCount.load(), 1);
    h++;
  }
  // A hole at slot 1 is filled first.
  DeviceTable::Retire(1);
  // Retire takes a slot, so slot 1 is handle 2, and that is where the new device lands instead of
  // handle 4.
  EXPECT_EQ(AddDevice("10.1.1.1"), 0);
  ASSERT_NE(EthPort(2), nullptr);
  EXPECT_STREQ(EthPort(2)->GetRecord()->GetText(), "10.1.1.1");
  // Null and over-long texts add nothing.
  EXPECT_EQ(AddDevice(nullptr), 0);
  EXPECT_EQ(AddDevice("192.168.100.100.1"), 0);  // 17 characters
  // AddDevice returns 0 even when it adds nothing, so the test checks that handle 4 stayed empty
  // rather than relying on the result.
  EXPECT_EQ(GetDevice(4), nullptr);
  // Sixteen slots: a seventeenth call adds nothing.
  for (int i = 0; i < 13; i++) AddDevice("10.2.2.2");
  EXPECT_NE(GetDevice(16), nullptr);
  EXPECT_EQ(DeviceTable::FirstFreeSlot(), -1);
  EXPECT_EQ(AddDevice("10.3.3.3"), 0);
  for (int i = 1; i <= 16; i++) EXPECT_STRNE(EthPort(i)->GetRecord()->GetText(), "10.3.3.3");
}

TEST_F(EthernetExports, OpenPortAgainstNoDrive) {
  AddDevice("10.77.0.99");
  EXPECT_EQ(OpenPort(1), -703);
  DriveNamespace ns("d2", "10.77.0.22");
  ASSERT_TRUE(ns.ok());
  AddDevice("10.77.0.22");
  EXPECT_EQ(OpenPort(2), -1);
}

TEST_F(EthernetExports, ReadsAndWritesOverTcp) {
  auto drive = StartDrive();
  ASSERT_TRUE(drive->model.SetValue("gain", 1234));
  ASSERT_TRUE(drive->model.SetValue("pos", -2.5));
  AddDevice("10.77.0.21");
  ASSERT_EQ(OpenPort(1), 0);
  double v = 0;
  ASSERT_EQ(ReadVal(1, "gain", &v), 0);
  EXPECT_EQ(v, 1234);
  ASSERT_EQ(ReadVal(1, "pos", &v), 0);
  EXPECT_DOUBLE_EQ(v, -2.5);
  EXPECT_EQ(WriteVal(1, "gain", 77), 0);
  EXPECT_EQ(WriteValNoSave(1, "pos", 1.25), 0);
  ASSERT_EQ(ReadVal(1, "gain", &v), 0);
  EXPECT_EQ(v, 77);
  ASSERT_EQ(ReadVal(1, "pos", &v), 0);
  EXPECT_DOUBLE_EQ(v, 1.25);
  bool sawSave = false, sawNoSave = false;
  for (const auto& r : drive->model.History()) {
    if (r.cmd == 0x07 && r.address == 0x0123 && r.value == 77) sawSave = true;
    // WriteVal is seen as command 0x07 at gain's address 0x0123. WriteValNoSave is seen as 0x13 at
    // pos's address 0x0200, with 1.25 scaled by 65536 to 81920 = 0x14000.
    if (r.cmd == 0x13 && r.address == 0x0200 && r.value == 0x14000) sawNoSave = true;
  }
  EXPECT_TRUE(sawSave);
  EXPECT_TRUE(sawNoSave);
  // Raw 0x1A, 0x03 and 0x01 bytes in a value travel stuffed both ways.
  EXPECT_EQ(WriteVal(1, "gain", 0x031A), 0);
  // Dividing by 65536 makes the raw 32-bit value exactly 0x1A031A01, so its bytes 1A 03 1A 01
  // cross the link. The raw check and the zero rejected count show the drive received them
  // unchanged.
  EXPECT_EQ(WriteValNoSave(1, "pos", 0x1A031A01 / 65536.0), 0);
  ASSERT_EQ(ReadVal(1, "gain", &v), 0);
  EXPECT_EQ(v, 0x031A);
  ASSERT_EQ(ReadVal(1, "pos", &v), 0);
  EXPECT_DOUBLE_EQ(v, 0x1A031A01 / 65536.0);
  int32_t raw = 0;
  ASSERT_TRUE(drive->model.GetRaw(0x0200, &raw));
  EXPECT_EQ(raw, 0x1A031A01);
  EXPECT_EQ(drive->tcp.MessagesRejected(), 0);
  EXPECT_EQ(ResetToFactoryDefault(1), 0);
  EXPECT_EQ(ClosePort(1), 0);
}

TEST_F(EthernetExports, StreamsToTheCallback) {
  auto drive = StartDrive();
  // With a 2 ms period, 50 callbacks arrive well inside the 5 s bound. The last address must be
  // gain's 0x0123.
  drive->model.SetStreamPeriodMs(2);
  AddDevice("10.77.0.21");
  ASSERT_EQ(OpenPort(1), 0);
  ASSERT_EQ(AddParamToStream(1, "gain", &OnStream), 0);
  ASSERT_EQ(StartStream(1), 0);
  auto t0 = std::chrono::steady_clock::now();
  while (streamed < 50 && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(5))
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_GE(streamed.load(), 50);
  EXPECT_EQ(lastAddress.load(), 0x0123);
  EXPECT_EQ(StopStream(1), 0);
  EXPECT_EQ(RemoveParamFromStream(1, "gain"), 0);
}

TEST_F(EthernetExports, TransfersPrograms) {
  auto drive = StartDrive();
  AddDevice("10.77.0.21");
  ASSERT_EQ(OpenPort(1), 0);
  const short words[5] = {1, -2, 0x0103, 0x1A1A, 0x7FFF};
  // The result packs the word count in the low byte and the info value above it: 5 | 9 << 8 =
  // 0x905. The words 0x0103 and 0x1A1A carry bytes that need stuffing.
  EXPECT_EQ(WriteProgram(1, 2, words, 5, 9), 5 | 9 << 8);
  short back[255] = {};
  int info = -1;
  // LoadProgram returns the count alone and gives the info value through the pointer.
  ASSERT_EQ(LoadProgram(1, 2, back, &info), 5);
  EXPECT_EQ(info, 9);
  for (int i = 0; i < 5; i++) EXPECT_EQ(back[i], words[i]) << i;
}

TEST_F(EthernetExports, SurvivesAResetInTheMiddleOfAStream) {
  auto drive = StartDrive();
  drive->model.SetStreamPeriodMs(1);
  AddDevice("10.77.0.21");
  ASSERT_EQ(OpenPort(1), 0);
  ASSERT_EQ(AddParamToStream(1, "gain", &OnStream), 0);
  ASSERT_EQ(StartStream(1), 0);
  auto t0 = std::chrono::steady_clock::now();
  while (streamed < 20 && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(5))
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // The reset comes after at least 20 streamed values, so it hits a live stream.
  drive->tcp.ResetConnection();
  ASSERT_TRUE(drive->tcp.WaitDisconnected(5000));
  SPSSocket* s = EthPort(1)->GetSocket();
  t0 = std::chrono::steady_clock::now();
  while (s->ReceiveThreadRunning() && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(5))
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(s->ReceiveThreadRunning());  // ended, not spinning
  double v = 0;
  // The link is dead but the port is not yet closed, so the read fails with -17. ClosePort
  // followed by OpenPort is what restores the link.
  EXPECT_EQ(ReadVal(1, "gain", &v), -17);
  EXPECT_EQ(ClosePort(1), 0);
  // The new value before the new connection: the drive still streams gain,
  // and a streamed value answers a READ as well as the read reply does.
  drive->model.SetValue("gain", 55);
  ASSERT_EQ(OpenPort(1), 0);
  StopStream(1);
  EXPECT_EQ(ReadVal(1, "gain", &v), 0);
  EXPECT_EQ(v, 55);
  RemoveParamFromStream(1, "gain");
}

// Builds the gateway chain by hand: socket, address record, carrier port, CAN retranslator, then a
// CAN port for node 3. The device on that port sits in slot 0, which is handle 1.
TEST_F(EthernetExports, DumpsTheCANTrafficOfAnEthernetGateway) {
  CanBus bus;
  ASSERT_TRUE(bus.Start());
  sim::DriveModel nodeModel;
  ASSERT_TRUE(nodeModel.LoadDescription(kFixtureDir + "/tree.dev"));
  nodeModel.SetNodeNumber(3);
  nodeModel.SetValue("gain", 77);
  CanDrive node(bus, nodeModel);
  EthDrive gateway("d1", "10.77.0.21", &bus);
  ASSERT_TRUE(gateway.Start(true, false, 2));

  SPSSocket* socket = new SPSSocket();
  AddressRecord record("10.77.0.21", socket);
  record.router = 1;
  // The carrier is not placed in the device table. The test owns it and closes and deletes it at
  // the end.
  PortEthernet* carrier = new PortEthernet(&record, 0, "10.77.0.21");
  RetranslatorCAN* gw = new RetranslatorCAN(carrier);
  Retranslators.Add(gw);
  PortCAN* nodePort = new PortCAN(3, gw);
  Device* device = new Device(0, (kFixtureDir + "/tree*.dev").c_str());
  device->BindPort(nodePort);
  DeviceTable::Place(0, device);
  carrier->AddRef();  // the node's reference on its carrier

  ASSERT_EQ(OpenPort(1), 0);
  // The process id in the name keeps parallel test processes from sharing one dump file.
  std::string path = "/tmp/vexo_eth_gateway_dump_" + std::to_string(getpid()) + ".txt";
  EXPECT_EQ(StopDumpCAN(1), 0);  // nothing running yet
  ASSERT_EQ(StartDumpCAN(1, path.c_str()), 0);
  double v = 0;
  ASSERT_EQ(ReadVal(1, "gain", &v), 0);
  EXPECT_EQ(v, 77);
  EXPECT_EQ(StopDumpCAN(1), 0);
  std::ifstream f(path);
  std::stringstream text;
  text << f.rdbuf();
  // Node 3 answers with function 14: identifier (14 << 6) | (3 << 3) = 0x398.
  EXPECT_EQ(text.str(), " 398  6  1 23 4d  0 \n");
  unlink(path.c_str());
  // Raw 0x1A, 0x03 and 0x01 bytes through the gateway, both ways.
  ASSERT_EQ(WriteValNoSave(1, "gain", 0x031A), 0);
  ASSERT_EQ(ReadVal(1, "gain", &v), 0);
  EXPECT_EQ(v, 0x031A);
  ASSERT_EQ(WriteValNoSave(1, "pos", 0x1A031A01 / 65536.0), 0);
  ASSERT_EQ(ReadVal(1, "pos", &v), 0);
  EXPECT_DOUBLE_EQ(v, 0x1A031A01 / 65536.0);
  EXPECT_EQ(gateway.tcp.MessagesRejected(), 0);
  EXPECT_EQ(node.FramesRejected(), 0);
  // Not a node behind a gateway: -704; no device: -600.
  AddDevice("10.77.0.21");
  EXPECT_EQ(StartDumpCAN(2, path.c_str()), -704);
  EXPECT_EQ(StartDumpCAN(9, path.c_str()), -600);
  ClosePort(1);
  // The device and the retranslator are removed before the carrier is closed and deleted, so
  // nothing still refers to the carrier when it is freed.
  DeviceTable::RetireAll();
  Retranslators.Clear();
  carrier->Close();
  delete carrier;  // the gateway and its node are gone
}

}  // namespace
