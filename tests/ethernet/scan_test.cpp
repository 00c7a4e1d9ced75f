#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "core/Device.h"
#include "core/DeviceTable.h"
#include "core/Port.h"
#include "core/MessageLog.h"
#include "sim/CanBus.h"
#include "sim/CanDrive.h"
#include "sim/CanGateway.h"
#include "sim/FakeSerialTree.h"
#include "sim/SerialFrontEnd.h"
#include "tests/ethernet/NetFixture.h"
#include "transport/can/RetranslatorCAN.h"
#include "transport/can/RetranslatorList.h"
#include "vexo.h"

namespace {

const std::string kFixtureDir = std::string(VEXO_FIXTURES) + "/ethernet";

struct CanNode {
  CanNode(CanBus& bus, int node, int gain) : drive(bus, model) {
    model.LoadDescription(kFixtureDir + "/tree.dev");
    model.SetNodeNumber(node);
    model.SetValue("gain", gain);
  }
  sim::DriveModel model;
  CanDrive drive;
};

std::string PortName(int handle) {
  char name[64] = {};
  GetPortName(handle, name);
  return name;
}

// "node behind carrier-name" for a CAN node behind a gateway.
std::string NodeBehind(int handle) {
  Device* d = GetDevice(handle);
  if (!d || !d->port) return "no device";
  auto* gw = dynamic_cast<RetranslatorCAN*>(d->port->GetCANDispatcher());
  if (!gw || !gw->Carrier()) return "not behind a gateway";
  char name[64] = {};
  gw->Carrier()->GetName(name);
  return std::to_string(d->port->node) + " behind " + name;
}

class EthernetScan : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_PRIVATE_NETWORK();
    setenv("VEXO_DEVICE_DIR", kFixtureDir.c_str(), 1);
    // No serial port unless a test lists one.
    tree = std::make_unique<sim::FakeSerialTree>();
    setenv("VEXO_TTY_CLASS_DIR", tree->TtyClassDir().c_str(), 1);
    setenv("VEXO_DEV_DIR", tree->DevDir().c_str(), 1);
    ASSERT_EQ(InitParser(), 1);
  }
  void TearDown() override {
    DeviceTable::RetireAll();
    Retranslators.Clear();
    CloseParser();
  }
  std::unique_ptr<sim::FakeSerialTree> tree;
};

TEST_F(EthernetScan, DrivesInAnswerOrderAndGatewayNodesAfterSerialGateways) {
  // A serial gateway drive with node 2 behind it.
  CanBus serialBus;
  ASSERT_TRUE(serialBus.Start());
  sim::DriveModel serialModel;
  ASSERT_TRUE(serialModel.LoadDescription(kFixtureDir + "/tree.dev"));
  serialModel.SetGateway(true);
  sim::SerialFrontEnd serial(serialModel);
  ASSERT_TRUE(serial.Start());
  ASSERT_TRUE(tree->Add("ttyUSB0", serial.SlavePath()));
  CanGateway serialRelay(serialBus, serial);
  CanNode behindSerial(serialBus, 2, 22);

  // Two Ethernet drives and an Ethernet gateway with nodes 4 and 1; the
  // second drive answers first.
  CanBus ethBus;
  ASSERT_TRUE(ethBus.Start());
  CanNode n4(ethBus, 4, 44), n1(ethBus, 1, 11);
  EthDrive a("d1", "10.77.0.21"), b("d2", "10.77.0.22"), g("d3", "10.77.0.23", &ethBus);
  for (EthDrive* d : {&a, &b, &g}) ASSERT_TRUE(d->model.LoadDescription(kFixtureDir + "/tree.dev"));
  ASSERT_TRUE(a.Start(true, true, 1));
  ASSERT_TRUE(b.Start(true, true, 1));
  ASSERT_TRUE(g.Start(true, true, 2));
  a.udp.SetDelayMs(250);
  g.udp.SetDelayMs(500);
  // The gateway answers twice: it is one gateway all the same.
  g.udp.SetAnswers({{2, g.Packed()}, {2, g.Packed()}});

  ASSERT_EQ(EnumDevices(false), 6);
  EXPECT_EQ(PortName(1), "ttyUSB0");     // the serial gateway keeps its own device
  EXPECT_EQ(PortName(2), "10.77.0.22");  // Ethernet drives in answer order
  EXPECT_EQ(PortName(3), "10.77.0.21");
  EXPECT_EQ(NodeBehind(4), "2 behind ttyUSB0");  // serial gateways' nodes first
  EXPECT_EQ(NodeBehind(5), "1 behind 10.77.0.23");  // then the Ethernet gateway's, ascending
  EXPECT_EQ(NodeBehind(6), "4 behind 10.77.0.23");
  EXPECT_EQ(GetDevice(7), nullptr);
  EXPECT_EQ(Retranslators.Count(), 2);

  // The Ethernet drives are not connected by the scan; OpenPort does it.
  double v = 0;
  ASSERT_EQ(OpenPort(2), 0);
  b.model.SetValue("gain", 202);
  ASSERT_EQ(ReadVal(2, "gain", &v), 0);
  EXPECT_EQ(v, 202);
  // A node behind the Ethernet gateway.
  ASSERT_EQ(OpenPort(6), 0);
  ASSERT_EQ(ReadVal(6, "gain", &v), 0);
  EXPECT_EQ(v, 44);
  ClosePort(6);
  ClosePort(2);

  // A second scan throws the first away and finds the same again.
  ASSERT_EQ(EnumDevices(false), 6);
  EXPECT_EQ(PortName(2), "10.77.0.22");
}

TEST_F(EthernetScan, GatewayWithoutNodesQueuesItsLineAndPlacesNothing) {
  CanBus ethBus;
  ASSERT_TRUE(ethBus.Start());
  EthDrive g("d1", "10.77.0.21", &ethBus);
  ASSERT_TRUE(g.Start(true, true, 2));
  char line[256];
  do GetVexoDllMessage(line);
  while (line[0]);
  EXPECT_EQ(EnumDevices(true), 0);
  GetVexoDllMessage(line);
  EXPECT_STREQ(line, "No devices connected to gateway 10.77.0.21");
}

TEST_F(EthernetScan, NoAnswerPlacesNothing) { EXPECT_EQ(EnumDevices(false), 0); }

TEST_F(EthernetScan, MoreDrivesThanSlots) {
  EthDrive d("d1", "10.77.0.21");
  ASSERT_TRUE(d.Start(false, true));
  std::vector<sim::UdpResponder::Answer> answers;
  for (uint32_t i = 0; i < 20; i++) answers.push_back({1, 0x0A4E0000 + i});
  d.udp.SetAnswers(answers);
  EXPECT_EQ(EnumDevices(false), 16);
  EXPECT_EQ(PortName(16), "10.78.0.15");
  // No room left: AddDevice adds nothing.
  EXPECT_EQ(AddDevice("10.9.9.9"), 0);
  EXPECT_EQ(PortName(16), "10.78.0.15");
}

}  // namespace
