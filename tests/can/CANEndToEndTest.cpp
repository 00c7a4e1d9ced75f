// The CAN links end to end through the exports: simulated drives on the two
// adapter buses and behind a serial gateway drive, the library set up,
// scanned and used as a host uses it. One scan serves the whole suite; the
// last test tears the set-up down. (A gateway bus without nodes: CANScan.)
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "core/Device.h"
#include "core/DeviceTable.h"
#include "core/Port.h"
#include "transport/can/RetranslatorList.h"
#include "sim/CanDrive.h"
#include "sim/CanGateway.h"
#include "sim/DriveModel.h"
#include "sim/FakeSerialTree.h"
#include "sim/SerialFrontEnd.h"
#include "tests/can/CanTestSupport.h"
#include "tests/support/WaitFor.h"
#include "vexo.h"

namespace {
std::string Fixture() { return std::string(CAN_FIXTURES) + "/tree.dev"; }

std::unique_ptr<sim::DriveModel> NewModel(int node, int gain) {
  auto m = std::make_unique<sim::DriveModel>();
  EXPECT_TRUE(m->LoadDescription(Fixture()));
  m->SetNodeNumber(node);
  m->SetRaw(0x123, gain);
  m->SetRaw(0x200, 0x12345678);
  m->SetStreamPeriodMs(5);
  return m;
}

// Everything the library finds; built once for the suite.
struct World {
  CanBus bus1{BusPath(1)};
  CanBus bus2{BusPath(2)};
  CanBus behindA;
  std::unique_ptr<sim::FakeSerialTree> tree;
  std::vector<std::unique_ptr<sim::DriveModel>> models;
  std::unique_ptr<sim::SerialFrontEnd> lineA;
  std::vector<std::unique_ptr<CanDrive>> drives;
  std::unique_ptr<CanGateway> relayA;
  int found = 0;

  CanDrive* Drive(CanBus& bus, int node, int gain) {
    models.push_back(NewModel(node, gain));
    drives.push_back(std::make_unique<CanDrive>(bus, *models.back()));
    return drives.back().get();
  }
  sim::SerialFrontEnd* Gateway(const char* port) {
    models.push_back(NewModel(1, 0));
    models.back()->SetGateway(true);
    auto line = std::make_unique<sim::SerialFrontEnd>(*models.back());
    EXPECT_TRUE(line->Start());
    EXPECT_TRUE(tree->Add(port, line->SlavePath()));
    return line.release();
  }
  ~World() {
    relayA.reset();
    if (lineA) lineA->Stop();
    drives.clear();
  }
};

World* world = nullptr;
std::atomic<int> streamed{0};
std::atomic<int> lastStreamed{0};

void VEXO_CALLBACK_CONV OnStream(int, int, double value, const unsigned char*, int) {
  lastStreamed = int(value);
  streamed++;
}

class CANEndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    UseAdapter();
    world = new World;
    World& w = *world;
    ASSERT_TRUE(w.bus1.Start() && w.bus2.Start() && w.behindA.Start());
    w.tree = std::make_unique<sim::FakeSerialTree>();
    setenv("VEXO_TTY_CLASS_DIR", w.tree->TtyClassDir().c_str(), 1);
    setenv("VEXO_DEV_DIR", w.tree->DevDir().c_str(), 1);
    setenv("VEXO_DEVICE_DIR", CAN_FIXTURES, 1);
    w.lineA.reset(w.Gateway("ttyUSB0"));
    w.relayA = std::make_unique<CanGateway>(w.behindA, *w.lineA);
    w.Drive(w.bus1, 5, 105);
    w.Drive(w.bus1, 1, 101);
    w.Drive(w.bus1, 3, 103)->SetDuplicateAnswers(true);
    w.Drive(w.bus2, 4, 204)->SetReplyFunction(13);
    w.Drive(w.bus2, 2, 202);
    w.Drive(w.behindA, 6, 606);
    w.Drive(w.behindA, 2, 602);
    while (true) {  // messages of earlier suites
      char line[256];
      GetVexoDllMessage(line);
      if (!*line) break;
    }
    ASSERT_EQ(1, InitParser());
    w.found = EnumDevices(false);
  }
  static void TearDownTestSuite() {
    RetireLibrary();
    delete world;
    world = nullptr;
  }
};

TEST_F(CANEndToEnd, ScanGivesHandlesInStageOrder) {
  const char* expected[] = {"ttyUSB0", "CAN:1:1", "CAN:1:3", "CAN:1:5",
                            "CAN:2:2", "CAN:2:4", "CANR:2",  "CANR:6"};
  ASSERT_EQ(8, world->found);
  for (int h = 1; h <= 8; h++) EXPECT_EQ(expected[h - 1], PortNameOf(h)) << h;
  EXPECT_EQ("<none>", PortNameOf(9));
  char display[43];
  ASSERT_EQ(VEXO_OK, GetPortName(3, display));
  EXPECT_STREQ("CAN.3 on  Ruzuza 1", display);
  ASSERT_EQ(VEXO_OK, GetPortName(8, display));
  EXPECT_STREQ("CAN.6 on ttyUSB0", display);
  // The gateway drive's port: its own device and its two nodes.
  EXPECT_EQ(3, DeviceTable::At(0)->port->refCount.load());
  // A gateway with nodes queues no line.
  char line[256];
  GetVexoDllMessage(line);
  EXPECT_STREQ("", line);
}

TEST_F(CANEndToEnd, ReadsAndWritesParametersOfNodesOnEveryKindOfChannel) {
  struct Case {
    const char* port;
    int gain;
  } const cases[] = {{"CAN:1:1", 101}, {"CAN:1:3", 103}, {"CAN:2:4", 204}, {"CAN:2:2", 202},
                     {"CANR:2", 602},  {"CANR:6", 606}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.port);
    int h = HandleOf(c.port);
    ASSERT_GT(h, 0);
    ASSERT_EQ(VEXO_OK, OpenPort(h));
    double v = 0;
    ASSERT_EQ(VEXO_OK, ReadVal(h, "gain", &v));
    EXPECT_EQ(c.gain, v);
    ASSERT_EQ(VEXO_OK, ReadVal(h, "pos", &v));
    EXPECT_EQ(double(0x12345678), v);  // 32 bits wide
    ASSERT_EQ(VEXO_OK, WriteVal(h, "gain", -c.gain));
    ASSERT_EQ(VEXO_OK, ReadVal(h, "gain", &v));
    EXPECT_EQ(-c.gain, v);
    // Values with raw 0x1A, 0x03 and 0x01 bytes (stuffed on a serial
    // gateway's line) come back as they went.
    ASSERT_EQ(VEXO_OK, WriteValNoSave(h, "gain", 0x031A));
    ASSERT_EQ(VEXO_OK, ReadVal(h, "gain", &v));
    EXPECT_EQ(0x031A, v);
    ASSERT_EQ(VEXO_OK, WriteValNoSave(h, "pos", double(0x1A031A01)));
    ASSERT_EQ(VEXO_OK, ReadVal(h, "pos", &v));
    EXPECT_EQ(double(0x1A031A01), v);
    ASSERT_EQ(VEXO_OK, WriteValNoSave(h, "pos", double(0x12345678)));
    ASSERT_EQ(VEXO_OK, WriteValNoSave(h, "gain", c.gain));
    ASSERT_EQ(VEXO_OK, ReadVal(h, "gain", &v));
    EXPECT_EQ(c.gain, v);
  }
}

TEST_F(CANEndToEnd, StreamsAValueFromANodeBehindTheGateway) {
  int h = HandleOf("CANR:6");
  ASSERT_GT(h, 0);
  ASSERT_EQ(VEXO_OK, OpenPort(h));
  streamed = 0;
  ASSERT_EQ(VEXO_OK, AddParamToStream(h, "gain", OnStream));
  ASSERT_EQ(VEXO_OK, StartStream(h));
  EXPECT_TRUE(WaitFor([] { return streamed >= 5; }));
  EXPECT_EQ(606, lastStreamed.load());
  EXPECT_EQ(VEXO_OK, StopStream(h));
  EXPECT_EQ(VEXO_OK, RemoveParamFromStream(h, "gain"));
}

TEST_F(CANEndToEnd, ChannelExports) {
  World& w = *world;
  w.bus1.ClearHostFrames();
  w.bus2.ClearHostFrames();
  int rates1 = w.bus1.RateRecords(), rates2 = w.bus2.RateRecords();
  EXPECT_EQ(0, SetCANBaudRate(500, true));
  for (CanBus* bus : {&w.bus1, &w.bus2}) {
    ASSERT_TRUE(bus->WaitHostFrames(1, 5000));
    CANPacket f = bus->HostFrames()[0];
    EXPECT_EQ(0x68E00000u, f.id);  // function 13 to every node
    ASSERT_EQ(5, f.len);
    const uint8_t bytes[] = {0x07, 0x00, 0x59, 0xF4, 0x01};
    EXPECT_EQ(0, memcmp(bytes, f.data, 5));
  }
  EXPECT_TRUE(WaitFor([&] { return w.bus1.RateRecords() > rates1 && w.bus2.RateRecords() > rates2; }));
  EXPECT_EQ(2, w.bus1.RateCode());
  EXPECT_EQ(2, w.bus2.RateCode());
  EXPECT_TRUE(WaitFor([&] { return w.drives[0]->BitRate() == 500 && w.drives[3]->BitRate() == 500; }));

  // Without the drives only the rates change.
  w.bus1.ClearHostFrames();
  EXPECT_EQ(0, SetCANBaudRate(1000, false));
  EXPECT_TRUE(WaitFor([&] { return w.bus1.RateCode() == 0 && w.bus2.RateCode() == 0; }));
  EXPECT_TRUE(w.bus1.HostFrames().empty());
  // The channels still receive.
  double v = 0;
  EXPECT_EQ(VEXO_OK, ReadVal(HandleOf("CAN:1:5"), "gain", &v));
  EXPECT_EQ(VEXO_OK, ReadVal(HandleOf("CAN:2:2"), "gain", &v));

  // Trajectories go to channel 1 only.
  EXPECT_EQ(0, StartTrajectory());
  EXPECT_EQ(0, StopTrajectory());
  EXPECT_TRUE(WaitFor([&] { return w.drives[0]->Trajectories(2) == 1; }));
  for (int i = 0; i < 3; i++) {  // channel 1: nodes 5, 1, 3
    EXPECT_EQ(1, w.drives[size_t(i)]->Trajectories(1));
    EXPECT_EQ(1, w.drives[size_t(i)]->Trajectories(2));
  }
  for (int i = 3; i < 7; i++) EXPECT_EQ(0, w.drives[size_t(i)]->Trajectories(1));

  // Dumps are offered by Ethernet carriers only.
  EXPECT_EQ(VEXO_ERR_BAD_HANDLE, StartDumpCAN(0, "/tmp/x"));
  EXPECT_EQ(VEXO_ERR_BAD_HANDLE, StopDumpCAN(17));
  EXPECT_EQ(VEXO_ERR_NOT_OFFERED, StartDumpCAN(1, "/tmp/x"));                    // serial drive
  EXPECT_EQ(VEXO_ERR_NOT_OFFERED, StartDumpCAN(HandleOf("CAN:1:1"), "/tmp/x"));  // local node
  EXPECT_EQ(VEXO_ERR_NOT_OFFERED, StartDumpCAN(HandleOf("CANR:2"), "/tmp/x"));   // serial carrier
  EXPECT_EQ(VEXO_ERR_NOT_OFFERED, StopDumpCAN(HandleOf("CANR:2")));
}

// Last: after CloseParser the local nodes' ports no longer reach the
// deleted channels, and the channel exports touch nothing.
TEST_F(CANEndToEnd, CloseParserLeavesLocalNodesHarmless) {
  int h = HandleOf("CAN:1:3");
  ASSERT_GT(h, 0);
  Port* port = DeviceTable::At(h - 1)->port;
  EXPECT_NE(0, CloseParser());
  EXPECT_EQ(VEXO_ERR_TRANSPORT, port->SendCommandEx(5, 0x123, 0));
  EXPECT_EQ(VEXO_OK, ClosePort(h));
  EXPECT_EQ(VEXO_OK, OpenPort(h));
  EXPECT_EQ(0, SetCANBaudRate(250, true));
  EXPECT_EQ(0, StartTrajectory());
  // Nodes behind a gateway keep working: the gateway is not a local channel.
  double v = 0;
  ASSERT_EQ(VEXO_OK, OpenPort(HandleOf("CANR:6")));
  EXPECT_EQ(VEXO_OK, ReadVal(HandleOf("CANR:6"), "gain", &v));
}
}  // namespace
