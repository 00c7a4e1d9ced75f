// Value replies wider or shorter than the host's table says, read through
// the exports from a node on a local adapter channel, a node behind a serial
// gateway and a node behind an Ethernet gateway (in a namespace of its own,
// inside the namespace runner). The host's table has "gain" (16 bits) as the first entry
// at 0x0123 and "gainwide" (32 bits) after it at the same address; the
// drives' own description has 0x0123 32 bits wide, so they answer with four
// value bytes unless told to send another length.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "core/Device.h"
#include "core/DeviceTable.h"
#include "core/Port.h"
#include "sim/CanDrive.h"
#include "sim/CanGateway.h"
#include "sim/DriveModel.h"
#include "sim/FakeSerialTree.h"
#include "sim/SerialFrontEnd.h"
#include "tests/can/CanTestSupport.h"
#include "tests/ethernet/NetFixture.h"
#include "transport/can/RetranslatorList.h"
#include "vexo.h"

namespace {
std::string WidthFixtures() { return std::string(CAN_FIXTURES) + "_width"; }

std::unique_ptr<sim::DriveModel> Model(const std::string& description, int node) {
  auto m = std::make_unique<sim::DriveModel>();
  EXPECT_TRUE(m->LoadDescription(description));
  m->SetNodeNumber(node);
  return m;
}

class CANReplyWidth : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_PRIVATE_NETWORK();
    UseAdapter();
    ASSERT_TRUE(bus1.Start() && bus2.Start() && behind.Start() && behindEth.Start());
    tree = std::make_unique<sim::FakeSerialTree>();
    setenv("VEXO_TTY_CLASS_DIR", tree->TtyClassDir().c_str(), 1);
    setenv("VEXO_DEV_DIR", tree->DevDir().c_str(), 1);
    setenv("VEXO_DEVICE_DIR", WidthFixtures().c_str(), 1);
    gatewayModel = Model(std::string(CAN_FIXTURES) + "/tree.dev", 1);
    gatewayModel->SetGateway(true);
    line = std::make_unique<sim::SerialFrontEnd>(*gatewayModel);
    ASSERT_TRUE(line->Start());
    ASSERT_TRUE(tree->Add("ttyUSB0", line->SlavePath()));
    relay = std::make_unique<CanGateway>(behind, *line);
    gatewayEth = std::make_unique<EthDrive>("d1", "10.77.0.21", &behindEth);
    ASSERT_TRUE(gatewayEth->model.LoadDescription(std::string(CAN_FIXTURES) + "/tree.dev"));
    ASSERT_TRUE(gatewayEth->Start(true, true, 2));
    for (int i = 0; i < 3; i++) {
      models[i] = Model(WidthFixtures() + "/drive.dev", 5 + i);
      models[i]->SetRaw(0x123, 0x0001FFFE);
      models[i]->SetRaw(0x200, 0x12345678);
    }
    local = std::make_unique<CanDrive>(bus1, *models[0]);
    behindDrive = std::make_unique<CanDrive>(behind, *models[1]);
    behindEthDrive = std::make_unique<CanDrive>(behindEth, *models[2]);
    ASSERT_EQ(1, InitParser());
    ASSERT_EQ(4, EnumDevices(false));
  }
  void TearDown() override {
    RetireLibrary();
    relay.reset();
    if (line) line->Stop();
    local.reset();
    behindDrive.reset();
    behindEthDrive.reset();
    gatewayEth.reset();
  }
  CanBus bus1{BusPath(1)};
  CanBus bus2{BusPath(2)};
  CanBus behind, behindEth;
  std::unique_ptr<sim::FakeSerialTree> tree;
  std::unique_ptr<sim::DriveModel> gatewayModel, models[3];
  std::unique_ptr<sim::SerialFrontEnd> line;
  std::unique_ptr<CanGateway> relay;
  std::unique_ptr<EthDrive> gatewayEth;
  std::unique_ptr<CanDrive> local, behindDrive, behindEthDrive;
};

// The drive's value bytes are FE FF 01 00 at 0x0123 and 78 56 34 12 at
// 0x0200 (32 bits in the host's table too). Read at 16 bits the first give
// -2; at 32 bits they would give 131070.
TEST_F(CANReplyWidth, AValueIsReadAtTheFirstTableEntrysWidth) {
  struct Case {
    const char* what;
    const char* name;
    int length;  // data bytes of the drive's value replies; 0: the drive's own (7)
    int result;
    double value;
  } const cases[] = {
      {"16 bits, four value bytes as the drive sends them", "gain", 0, 0, -2},
      {"16 bits, one value byte: too short", "gain", 4, -17, 0},
      {"16 bits, two value bytes", "gain", 5, 0, -2},
      {"16 bits, three value bytes", "gain", 6, 0, -2},
      {"16 bits, eight data bytes", "gain", 8, 0, -2},
      {"32-bit second entry at the address: the first one's width", "gainwide", 7, 0, -2},
      {"32 bits, three value bytes: too short", "pos", 6, -17, 0},
      {"32 bits, four value bytes", "pos", 7, 0, 305419896},
      {"32 bits, eight data bytes", "pos", 8, 0, 305419896},
  };
  struct Node {
    const char* port;
    CanDrive* drive;
  } const nodes[] = {{"CAN:1:5", local.get()}, {"CANR:6", behindDrive.get()}, {"CANR:7", behindEthDrive.get()}};
  for (const Node& n : nodes) {
    const int h = HandleOf(n.port);
    ASSERT_GT(h, 0) << n.port;
    const int opened = OpenPort(h);
    ASSERT_TRUE(opened == VEXO_OK || opened == VEXO_ERR_PORT_ALREADY_OPEN) << opened;
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(n.port) + ": " + c.what);
      n.drive->SetValueReplyLength(c.length);
      double v = 0;
      EXPECT_EQ(c.result, ReadVal(h, c.name, &v));
      if (c.result == 0) {
        EXPECT_EQ(c.value, v);
      }
    }
    n.drive->SetValueReplyLength(0);
  }
}
}  // namespace
