// The TCP link's fault matrix: for each fault, the export's result, a bound
// on its time, no thread spinning over it, no descriptor or thread left
// behind, and recovery by ClosePort and OpenPort.
#include <gtest/gtest.h>

#include <cstdlib>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "core/DeviceTable.h"
#include "tests/ethernet/NetFixture.h"
#include "tests/support/FaultProbe.h"
#include "transport/can/RetranslatorList.h"
#include "vexo.h"

namespace {

const std::string kFixtureDir = std::string(VEXO_FIXTURES) + "/ethernet";

class EthernetFaultMatrix : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_PRIVATE_NETWORK();
    setenv("VEXO_DEVICE_DIR", kFixtureDir.c_str(), 1);
    DeviceTable::RetireAll();
  }
  void TearDown() override {
    DeviceTable::RetireAll();
    Retranslators.Clear();
  }
};

TEST_F(EthernetFaultMatrix, EveryFaultFailsBoundedAndRecovers) {
  EthDrive drive("d1", "10.77.0.21");
  ASSERT_TRUE(drive.model.LoadDescription(kFixtureDir + "/tree.dev"));
  ASSERT_TRUE(drive.Start(true, false));
  ASSERT_TRUE(drive.model.SetValue("pos", 2.5));
  AddDevice("10.77.0.21");
  ASSERT_EQ(OpenPort(1), VEXO_OK);
  double v = 0;
  ASSERT_EQ(ReadVal(1, "pos", &v), VEXO_OK);
  // Garbage while a read waits (its reply is held back 300 ms): loose bytes,
  // and a framed reply to the very read cut one byte short. (TCP carries
  // bytes intact: a wrong checksum is a drive's own fault, and the link takes
  // the checksum as it comes.)
  auto garbage = [&drive] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    drive.tcp.SendBytes({0x00, 0x17, 0x42, 0xFF, 0x1A, 0x99});
    std::vector<uint8_t> cut = {0x15, 0x06, 0x02, 0x00, 0x00, 0x00, 0x09};
    uint8_t x = 0;
    for (uint8_t b : cut) x ^= b;
    cut.push_back(x);
    drive.tcp.SendBytes(sim::EthernetFrontEnd::Frame(cut));
  };
  struct Case {
    const char* what;
    std::function<void(sim::Misbehaviour&)> fault;
    std::function<void()> during;  // runs beside the read
    int result;  // of the read under the fault (garbage: OK or no reply)
  };
  const Case cases[] = {
      {"drive silent", [](sim::Misbehaviour& m) { m.silent = true; }, nullptr, VEXO_ERR_NO_REPLY},
      {"reply later than the read waits", [](sim::Misbehaviour& m) { m.delayMs = 1500; }, nullptr,
       VEXO_ERR_NO_REPLY},
      {"garbage on the connection", [](sim::Misbehaviour& m) { m.delayMs = 300; }, garbage, VEXO_OK},
      {"TCP reset by the drive during a read", [](sim::Misbehaviour& m) { m.hangUp = true; }, nullptr,
       VEXO_ERR_NO_REPLY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ProcessUsage before = ProcessUsage::Now();
    sim::Misbehaviour m;
    c.fault(m);
    drive.model.SetMisbehaviour(m);
    std::thread beside;
    if (c.during) beside = std::thread(c.during);
    CallCost cost = Measure([&] { return ReadVal(1, "pos", &v); });
    if (beside.joinable()) beside.join();
    ExpectReadUnderFault(cost, c.result, v, 2.5);
    drive.model.SetMisbehaviour(sim::Misbehaviour());
    EXPECT_EQ(ClosePort(1), VEXO_OK);
    EXPECT_EQ(OpenPort(1), VEXO_OK);
    ASSERT_TRUE(drive.model.SetValue("pos", 3.5));
    ExpectRecovered([](double* out) { return ReadVal(1, "pos", out); }, 2.5, 3.5);
    ASSERT_TRUE(drive.model.SetValue("pos", 2.5));
    EXPECT_TRUE(BackTo(before)) << "descriptors or threads left behind";
  }
  // A drive that is gone for good: the open fails in its bound, nothing left.
  const ProcessUsage before = ProcessUsage::Now();
  drive.tcp.Stop();
  ClosePort(1);
  CallCost open = Measure([] { return OpenPort(1); });
  EXPECT_NE(open.result, VEXO_OK);
  EXPECT_LT(open.wallMs, 3000);
  EXPECT_TRUE(BackTo(before));
}

}  // namespace
