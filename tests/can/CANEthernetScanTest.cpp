// One scan over adapter CAN nodes and an Ethernet drive: the CAN nodes of
// channel 1, then of channel 2, get the first handles, the Ethernet drive
// the next. Runs inside the namespace runner: the Ethernet drive sits in a
// namespace of its own, and the scan's broadcast stays in the run.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "core/Device.h"
#include "core/DeviceTable.h"
#include "core/Port.h"
#include "sim/CanDrive.h"
#include "sim/DriveModel.h"
#include "sim/FakeSerialTree.h"
#include "tests/can/CanTestSupport.h"
#include "tests/ethernet/NetFixture.h"
#include "transport/can/RetranslatorList.h"
#include "vexo.h"

namespace {
std::string Fixture() { return std::string(CAN_FIXTURES) + "/tree.dev"; }

// The library's set-up goes in TearDown, before the drives and buses that
// its devices reach (members, gone after it).
class CANEthernetScan : public ::testing::Test {
 protected:
  void TearDown() override { RetireLibrary(); }
  CanBus bus1{BusPath(1)}, bus2{BusPath(2)};
  sim::FakeSerialTree tree;  // no serial port
  sim::DriveModel m3, m4;
  std::unique_ptr<CanDrive> node3, node4;
  std::unique_ptr<EthDrive> eth;
};

TEST_F(CANEthernetScan, AdapterNodesComeBeforeEthernetDrives) {
  REQUIRE_PRIVATE_NETWORK();
  UseAdapter();
  ASSERT_TRUE(bus1.Start() && bus2.Start());
  setenv("VEXO_TTY_CLASS_DIR", tree.TtyClassDir().c_str(), 1);
  setenv("VEXO_DEV_DIR", tree.DevDir().c_str(), 1);
  setenv("VEXO_DEVICE_DIR", CAN_FIXTURES, 1);

  for (sim::DriveModel* m : {&m3, &m4}) ASSERT_TRUE(m->LoadDescription(Fixture()));
  m3.SetNodeNumber(3);
  m3.SetRaw(0x123, 103);
  m4.SetNodeNumber(4);
  m4.SetRaw(0x123, 204);
  node3 = std::make_unique<CanDrive>(bus1, m3);
  node4 = std::make_unique<CanDrive>(bus2, m4);
  eth = std::make_unique<EthDrive>("d1", "10.77.0.21");
  ASSERT_TRUE(eth->model.LoadDescription(Fixture()));
  eth->model.SetRaw(0x123, 21);
  ASSERT_TRUE(eth->Start());

  ASSERT_EQ(1, InitParser());
  ASSERT_EQ(3, EnumDevices(false));
  EXPECT_EQ("CAN:1:3", PortNameOf(1));
  EXPECT_EQ("CAN:2:4", PortNameOf(2));
  EXPECT_EQ("10.77.0.21", PortNameOf(3));
  EXPECT_EQ("<none>", PortNameOf(4));
  // Each handle reaches its own drive.
  const struct {
    int handle;
    double gain;
  } reads[] = {{1, 103}, {2, 204}, {3, 21}};
  for (const auto& r : reads) {
    SCOPED_TRACE(r.handle);
    ASSERT_EQ(VEXO_OK, OpenPort(r.handle));
    double v = 0;
    EXPECT_EQ(VEXO_OK, ReadVal(r.handle, "gain", &v));
    EXPECT_EQ(r.gain, v);
  }
  ClosePort(3);
}
}  // namespace
