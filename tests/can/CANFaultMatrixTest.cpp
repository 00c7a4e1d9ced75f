// The CAN links' fault matrix, for a node on a local adapter channel and a
// node behind a serial gateway: the export's result, a bound on its time, no
// thread spinning over it, no descriptor or thread left behind, recovery by
// OpenPort (or, for a stalled gateway, by the gateway resuming); then a
// stalled bus, after which a local channel stays down until
// CloseParser and InitParser (and a new scan).
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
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
#include "tests/support/FaultProbe.h"
#include "transport/can/RetranslatorList.h"
#include "vexo.h"

namespace {

std::unique_ptr<sim::DriveModel> Model(int node, int gain, bool gateway = false) {
  auto m = std::make_unique<sim::DriveModel>();
  EXPECT_TRUE(m->LoadDescription(std::string(CAN_FIXTURES) + "/tree.dev"));
  m->SetNodeNumber(node);
  m->SetRaw(0x123, gain);
  m->SetGateway(gateway);
  return m;
}

class CANFaultMatrix : public ::testing::Test {
 protected:
  void SetUp() override {
    UseAdapter();
    ASSERT_TRUE(bus1.Start() && bus2.Start() && behind.Start());
    tree = std::make_unique<sim::FakeSerialTree>();
    setenv("VEXO_TTY_CLASS_DIR", tree->TtyClassDir().c_str(), 1);
    setenv("VEXO_DEV_DIR", tree->DevDir().c_str(), 1);
    setenv("VEXO_DEVICE_DIR", CAN_FIXTURES, 1);
    gatewayModel = Model(1, 0, true);
    line = std::make_unique<sim::SerialFrontEnd>(*gatewayModel);
    ASSERT_TRUE(line->Start());
    ASSERT_TRUE(tree->Add("ttyUSB0", line->SlavePath()));
    relay = std::make_unique<CanGateway>(behind, *line);
    localModel = Model(5, 105);
    local = std::make_unique<CanDrive>(bus1, *localModel);
    behindModel = Model(6, 606);
    behindDrive = std::make_unique<CanDrive>(behind, *behindModel);
    ASSERT_EQ(1, InitParser());
    ASSERT_EQ(EnumDevices(false), 3);
  }
  void TearDown() override {
    RetireLibrary();
    relay.reset();
    if (line) line->Stop();
    local.reset();
    behindDrive.reset();
  }
  CanBus bus1{BusPath(1)};
  CanBus bus2{BusPath(2)};
  CanBus behind;
  std::unique_ptr<sim::FakeSerialTree> tree;
  std::unique_ptr<sim::DriveModel> gatewayModel, localModel, behindModel;
  std::unique_ptr<sim::SerialFrontEnd> line;
  std::unique_ptr<CanGateway> relay;
  std::unique_ptr<CanDrive> local, behindDrive;
};

TEST_F(CANFaultMatrix, EveryFaultFailsBoundedAndRecovers) {
  struct Node {
    const char* name;
    sim::DriveModel* model;
    int gain;
    bool behindGateway;
  } nodes[] = {{"CAN:1:5", localModel.get(), 105, false}, {"CANR:6", behindModel.get(), 606, true}};
  struct Case {
    const char* what;
    std::function<void(sim::Misbehaviour&)> fault;
    int result;  // of the read under the fault (garbled: OK or no reply)
    bool gatewayStalls;  // the fault is the gateway's, not the node's
    bool lateReply = false;  // the node still answers the read after it gave up
  };
  // The stalled gateway comes first: a reply that came after an earlier
  // case's read gave up may still be held for the node, and would answer
  // the read under the stall.
  const Case cases[] = {
      {"gateway stalled", [](sim::Misbehaviour&) {}, VEXO_ERR_NO_REPLY, true},
      {"drive silent", [](sim::Misbehaviour& m) { m.silent = true; }, VEXO_ERR_NO_REPLY, false},
      {"reply later than the read waits", [](sim::Misbehaviour& m) { m.delayMs = 1500; }, VEXO_ERR_NO_REPLY, false, true},
      {"garbled frames", [](sim::Misbehaviour& m) { m.corruptEvery = 1; }, VEXO_OK, false},
  };
  for (const Node& n : nodes) {
    const int h = HandleOf(n.name);
    ASSERT_GT(h, 0) << n.name;
    // Opening a gateway's node opens the gateway's line too (its receive
    // thread and descriptors): the state every case returns to.
    const int opened = OpenPort(h);
    ASSERT_TRUE(opened == VEXO_OK || opened == VEXO_ERR_PORT_ALREADY_OPEN) << opened;
    for (const Case& c : cases) {
      if (c.gatewayStalls && !n.behindGateway) continue;
      SCOPED_TRACE(std::string(n.name) + ": " + c.what);
      const ProcessUsage before = ProcessUsage::Now();
      sim::Misbehaviour m;
      c.fault(m);
      n.model->SetMisbehaviour(m);
      if (c.gatewayStalls) relay->SetStalled(true);
      double v = 0;
      CallCost cost = Measure([&] { return ReadVal(h, "gain", &v); });
      ExpectReadUnderFault(cost, c.result, v, n.gain);
      n.model->SetMisbehaviour(sim::Misbehaviour());
      if (c.lateReply) {
        // The node answers in order, so a read of another parameter is
        // answered after the late reply: once it is, the late reply has
        // come and gone to nobody, and no later read of "gain" takes it for
        // its own (leaving every read after it one reply behind).
        double p = 0;
        bool barrier = false;
        for (int i = 0; i < 5 && !barrier; i++) barrier = ReadVal(h, "pos", &p) == VEXO_OK;
        EXPECT_TRUE(barrier);
      }
      n.model->SetRaw(0x123, n.gain + 1);
      if (c.gatewayStalls) {
        // The request never reached the bus, so no late reply is pending:
        // once the gateway relays again, the next read gives the value.
        relay->SetStalled(false);
        EXPECT_EQ(ReadVal(h, "gain", &v), VEXO_OK);
        EXPECT_EQ(v, n.gain + 1);
      } else {
        EXPECT_EQ(ClosePort(h), VEXO_OK);
        EXPECT_EQ(OpenPort(h), VEXO_OK);
        ExpectRecovered([h](double* out) { return ReadVal(h, "gain", out); }, n.gain, n.gain + 1);
      }
      n.model->SetRaw(0x123, n.gain);
      EXPECT_TRUE(BackTo(before)) << "descriptors or threads left behind: " << ProcessUsage::Now().fds << " fds, "
                                  << ProcessUsage::Now().tasks << " threads; " << before.fds << " and "
                                  << before.tasks << " before";
    }
  }
}

// The adapter's bus goes away under a local channel: reads fail in their
// bound without spinning, and the channel stays down (its receive failed)
// until CloseParser and InitParser; a new scan then reaches the node again.
TEST_F(CANFaultMatrix, AStalledBusKeepsTheChannelDownUntilSetUpAgain) {
  const int h = HandleOf("CAN:1:5");
  ASSERT_GT(h, 0);
  local.reset();
  bus1.Stop();
  double v = 0;
  CallCost cost = Measure([&] { return ReadVal(h, "gain", &v); });
  EXPECT_NE(cost.result, VEXO_OK);
  EXPECT_LT(cost.wallMs, 3000);
  EXPECT_LT(cost.cpuMs, cost.wallMs / 2 + 100);
  ASSERT_TRUE(bus1.Start());
  local = std::make_unique<CanDrive>(bus1, *localModel);
  EXPECT_NE(ReadVal(h, "gain", &v), VEXO_OK) << "the channel came back by itself";
  CloseParser();
  ASSERT_EQ(1, InitParser());
  ASSERT_EQ(EnumDevices(false), 3);
  ASSERT_EQ(ReadVal(HandleOf("CAN:1:5"), "gain", &v), VEXO_OK);
  EXPECT_EQ(v, 105);
}

}  // namespace
