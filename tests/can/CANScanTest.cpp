/*
 * Tests for turning node-number answers into device-table slots. The first three tests drive a
 * CANEnumerator directly through OnData and check what Sort, Ids and Count give back. The fixture
 * tests start two virtual buses, bring up the adapter channels, register the enumerator and add
 * simulated drives. They then run a local or gateway scan with a placer that puts a Device at slot
 * `next` and moves `next` on, and check the names, reference counts and reply routing of what was
 * placed. Teardown unregisters the enumerator before devices, retranslators and channels go, and
 * drops the drives last.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "core/CANExports.h"
#include "core/Device.h"
#include "core/DeviceTable.h"
#include "core/MessageLog.h"
#include "core/Port.h"
#include "discovery/CANEnumerator.h"
#include "discovery/CANProbe.h"
#include "discovery/CANSetUp.h"
#include "discovery/GatewayCANStage.h"
#include "discovery/LocalCANStage.h"
#include "sim/CanDrive.h"
#include "tests/can/BusCarrier.h"
#include "tests/can/CanTestSupport.h"
#include "transport/can/DispatcherCAN.h"
#include "transport/can/PortCAN.h"
#include "transport/can/RetranslatorCAN.h"
#include "transport/can/RetranslatorList.h"
#include "vexo.h"

namespace {
const char* Pattern() {
  // Static, so the c_str handed to every Device stays valid for the rest of the program.
  static std::string p = std::string(CAN_FIXTURES) + "/tree*.dev";
  return p.c_str();
}

TEST(CANEnumeratorTest, KeepsOneEntryPerNodeNumberInAscendingOrder) {
  struct Case {
    std::vector<double> answers;
    std::vector<int> ids;
  } const cases[] = {
      {{3, 3}, {3}},
      {{3.2, 3.9}, {3}},
      {{5, 1, 3}, {1, 3, 5}},
      {{}, {}},
      {{9, 8, 7, 6, 5, 4, 3, 2, 1, 10}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
      // Only 1 to 127 are node numbers; anything else is noise.
      {{0, 0.5, -1, -0.5, 128, 127.9, 1000, 65535, -32768, 1}, {1, 127}},
  };
  for (const Case& c : cases) {
    CANEnumerator e;
    // Answers go straight to the enumerator with slot -1 and no payload, as if a receive thread
    // had dispatched them.
    for (double v : c.answers) e.OnData(-1, 53, v, nullptr, 0);
    EXPECT_EQ(c.ids, e.Sort());
    EXPECT_EQ(c.ids, e.Ids());
  }
}

// Late answers keep arriving on receive threads while the scan sorts: what
// the scan places is always in ascending order.
TEST(CANEnumeratorTest, SortsWhatItGivesWhileAnswersArrive) {
  CANEnumerator e;
  std::atomic<bool> done{false};
  std::thread answers([&] {
    // Descending order, so every new answer lands in front of all those already stored.
    for (int n = 127; n >= 1; n--) e.OnData(-1, 53, n, nullptr, 0);
    done = true;
  });
  // An answer that never shows would keep the loop going: it has a bound.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  size_t largest = 0;
  bool sorted = true;
  // Stops once the thread is done and all 127 numbers have been seen, or on the first unsorted
  // result, or at the deadline.
  while ((!done || largest < 127) && sorted && std::chrono::steady_clock::now() < deadline) {
    std::vector<int> ids = e.Sort();
    sorted = std::is_sorted(ids.begin(), ids.end());
    largest = std::max(largest, ids.size());
  }
  answers.join();
  EXPECT_TRUE(sorted);
  EXPECT_EQ(127u, largest) << "not every node number was there within 20 s";
}

TEST(CANEnumeratorTest, NeverStoresBeyondItsRoom) {
  CANEnumerator e;
  // Of 1000 down to 1, only 127 to 1 are node numbers, so at most 127 can be stored.
  for (int i = 0; i < 1000; i++) e.OnData(-1, 53, 1000 - i, nullptr, 0);
  e.OnData(-1, 53, 1e300, nullptr, 0);  // not a node number
  EXPECT_EQ(127, e.Count());
  e.Reset();
  EXPECT_EQ(0, e.Count());
}

// Two adapter channels on two virtual buses with simulated drives, and
// gateways on in-process buses.
class CANScan : public ::testing::Test {
 protected:
  void SetUp() override {
    // Empties the table so slot numbers in each test start from a known state.
    DeviceTable::RetireAll();  // whatever an earlier suite left
    UseAdapter();
    ASSERT_TRUE(bus1.Start());
    ASSERT_TRUE(bus2.Start());
    SetUpCANChannels();
    ASSERT_NE(nullptr, CANChannels[0]);
    // Waits until each adapter channel has connected to its bus, so the drives' frames have a
    // receiver.
    ASSERT_TRUE(bus1.WaitClients(1, 5000));
    ASSERT_TRUE(bus2.WaitClients(1, 5000));
    enumerator.Register();
  }
  void TearDown() override {
    enumerator.Unregister();
    DeviceTable::RetireAll();
    Retranslators.Clear();
    TearDownCANChannels();
    // The models vector is never cleared here. It is declared before drives, so even at
    // destruction the drives, which hold references into the models, go first.
    drives.clear();
  }
  CanDrive* AddDrive(CanBus& bus, int node, int gain = 0) {
    auto model = std::make_unique<sim::DriveModel>();
    // The gain value set here is what a read of 0x123 returns, which lets
    // RoutesRepliesByChannelAndNode tell the two node-3 drives apart.
    model->AddParam(sim::SimParam{"gain", 0x123, 0, false, false, 0, gain, gain});
    model->AddParam(sim::SimParam{"pos", 0x200, 0, false, true, 0, 0x12345678, 0x12345678});
    model->SetNodeNumber(node);
    drives.push_back(std::make_unique<CanDrive>(bus, *model));
    // The drive was built from *model. Moving the unique_ptr keeps the object at the same address,
    // so the reference stays valid.
    models.push_back(std::move(model));
    return drives.back().get();
  }
  // Places from slot `next` upward, as the scan does.
  CANPlacer Placer() {
    return [this](Port* port) {
      // Refusing at DeviceTable::Slots makes the scan stop placing once the table is full.
      if (next >= DeviceTable::Slots) return false;
      Device* device = new Device(next, Pattern());
      device->BindPort(port);
      DeviceTable::Place(next, device);
      next++;
      return true;
    };
  }
  std::string NameAt(int slot) {
    Device* d = DeviceTable::At(slot);
    // Empty string for an empty slot or a device without a port.
    return d && d->port ? d->port->name : "";
  }

  CanBus bus1{BusPath(1)};
  CanBus bus2{BusPath(2)};
  CanBus gatewayBus1;
  CanBus gatewayBus2;
  std::vector<std::unique_ptr<sim::DriveModel>> models;
  std::vector<std::unique_ptr<CanDrive>> drives;
  CANEnumerator enumerator;
  int next = 0;
};

TEST_F(CANScan, PlacesChannelOneNodesAscendingThenChannelTwo) {
  AddDrive(bus1, 5);
  // With duplicate answers, node 1 must still get exactly one slot.
  AddDrive(bus1, 1)->SetDuplicateAnswers(true);
  AddDrive(bus1, 3);
  AddDrive(bus2, 4)->SetReplyFunction(13);
  AddDrive(bus2, 2);
  ScanLocalCANChannels(enumerator, Placer());
  ASSERT_EQ(5, next);
  const char* names[] = {"CAN:1:1", "CAN:1:3", "CAN:1:5", "CAN:2:2", "CAN:2:4"};
  for (int s = 0; s < 5; s++) {
    EXPECT_EQ(names[s], NameAt(s));
    EXPECT_EQ(s, DeviceTable::At(s)->port->slot);
    EXPECT_EQ(1, DeviceTable::At(s)->port->refCount.load());
  }
  // The probe went to every node of each bus: 05 00 35 to node 7.
  auto sent = bus1.HostFrames();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(0x68E00000u, sent[0].id);
  EXPECT_EQ(3, sent[0].len);
}

TEST_F(CANScan, PlacesEveryNodeOfABusupToTheLastFreeSlot) {
  for (int n = 1; n <= 10; n++) AddDrive(bus1, n * 11);  // extended identifiers above 7
  ScanLocalCANChannels(enumerator, Placer());
  EXPECT_EQ(10, next);
  EXPECT_EQ("CAN:1:11", NameAt(0));
  EXPECT_EQ("CAN:1:110", NameAt(9));

  DeviceTable::RetireAll();
  next = 13;
  // Starting at slot 13, only 13 to 15 are free: nodes 11, 22 and 33 are placed and the rest are
  // refused.
  ScanLocalCANChannels(enumerator, Placer());
  EXPECT_EQ(16, next);
  EXPECT_EQ("CAN:1:11", NameAt(13));
  EXPECT_EQ("CAN:1:33", NameAt(15));
}

TEST_F(CANScan, RoutesRepliesByChannelAndNode) {
  AddDrive(bus1, 3, 111);
  AddDrive(bus2, 3, 222);
  ScanLocalCANChannels(enumerator, Placer());
  ASSERT_EQ(2, next);
  ASSERT_EQ("CAN:1:3", NameAt(0));
  ASSERT_EQ("CAN:2:3", NameAt(1));
  // One registration per slot. If a reply went to the wrong slot, it would show up in the other
  // collector.
  Collector one(6, 0x123, 0), two(6, 0x123, 1);
  ASSERT_EQ(0, DeviceTable::At(1)->port->SendCommandEx(5, 0x123, 0));
  ASSERT_TRUE(two.WaitFor(1));
  EXPECT_EQ(222, two.Replies()[0].value);
  ASSERT_EQ(0, DeviceTable::At(0)->port->SendCommandEx(5, 0x123, 0));
  ASSERT_TRUE(one.WaitFor(1));
  EXPECT_EQ(111, one.Replies()[0].value);
  // Slot 0's reply did not reach slot 1's collector.
  EXPECT_EQ(1u, two.Replies().size());
}

TEST_F(CANScan, ANodeOfADeletedChannelTouchesNothing) {
  AddDrive(bus1, 2);
  ScanLocalCANChannels(enumerator, Placer());
  ASSERT_EQ(1, next);
  Port* port = DeviceTable::At(0)->port;
  TearDownCANChannels();
  EXPECT_EQ(nullptr, CANChannels[0]);
  // The port outlives its channel. Traffic fails with a transport error instead of reaching the
  // freed channel.
  EXPECT_EQ(VEXO_ERR_TRANSPORT, port->SendCommand(2));
  EXPECT_EQ(VEXO_ERR_TRANSPORT, port->WriteShort(0x123, 1, false));
  EXPECT_EQ(0, port->Open());
  char text[40];
  port->GetName(text);
  // The channel exports have no channel to use and answer 0.
  EXPECT_EQ(0, SetCANBaudRate(500, true));
  EXPECT_EQ(0, StartTrajectory());
  DeviceTable::RetireAll();  // closes the port: nothing reaches the old channel
}

TEST_F(CANScan, ProbesEachGatewayBusAndReportsAnEmptyOne) {
  AddDrive(gatewayBus1, 6);
  AddDrive(gatewayBus1, 2);
  ASSERT_TRUE(gatewayBus1.Start());
  ASSERT_TRUE(gatewayBus2.Start());
  BusCarrier carrier1(gatewayBus1, "COM4");
  BusCarrier carrier2(gatewayBus2, "COM7");
  // Raises the baseline to 1, so the count of 3 below means two references from the two placed
  // nodes.
  carrier1.AddRef();  // the gateway drive's own device
  Retranslators.Add(new RetranslatorCAN(&carrier1));
  Retranslators.Add(new RetranslatorCAN(&carrier2));
  // Drains earlier messages so that the scan's single message is the only one left.
  while (DllMessages.Size() > 0) {
    char line[MessageLog::MaxLine];
    DllMessages.Pop(line);
  }
  next = 1;
  ScanGatewayCANBuses(enumerator, Placer());
  ASSERT_EQ(3, next);
  EXPECT_EQ("CANR:2", NameAt(1));
  EXPECT_EQ("CANR:6", NameAt(2));
  // COM7 has no nodes, so it keeps no reference. COM4 was opened and closed exactly once by the
  // scan.
  EXPECT_EQ(3, carrier1.refCount.load());
  EXPECT_EQ(0, carrier2.refCount.load());
  EXPECT_EQ(1, carrier1.opens);
  EXPECT_EQ(1, carrier1.closes);
  ASSERT_EQ(1u, DllMessages.Size());
  char line[MessageLog::MaxLine];
  DllMessages.Pop(line);
  EXPECT_STREQ("No devices connected to gateway COM7", line);

  char text[40];
  DeviceTable::At(1)->port->GetName(text);
  EXPECT_STREQ("CAN.2 on COM4", text);
  // A node behind the gateway answers through it.
  Collector reply(6, 0x200, 2);
  ASSERT_EQ(0, DeviceTable::At(2)->port->SendCommandEx(5, 0x200, 0));
  ASSERT_TRUE(reply.WaitFor(1));
  DeviceTable::RetireAll();
  // The retranslators hold the addresses of the local carriers, so they are cleared before those
  // carriers are destroyed at the end of the test.
  Retranslators.Clear();
  drives.clear();
}
}  // namespace
