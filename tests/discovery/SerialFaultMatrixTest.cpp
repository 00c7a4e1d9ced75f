// The serial link's fault matrix: for each fault, the export's result, a
// bound on its time, no thread spinning over it, no descriptor or thread
// left behind, and recovery (by OpenPort, or by a new scan where the drive
// is gone).
#include "tests/discovery/SerialDriveFixture.h"
#include "tests/support/FaultProbe.h"

namespace {

class SerialFaultMatrix : public SerialDriveFixture {};

TEST_F(SerialFaultMatrix, EveryFaultFailsBoundedAndRecovers) {
  sim::DriveModel* drive = &AddDrive();
  drive->SetValue("pos", 2.5);
  ASSERT_EQ(EnumDevices(false), 1);
  struct Case {
    const char* what;
    std::function<void(sim::Misbehaviour&)> fault;
    int result;        // of the read under the fault (garbage: OK or no reply)
    bool driveGone;    // recovery by a new scan of a new drive
    bool lateReply = false;  // the drive still answers the read after it gave up
  };
  const Case cases[] = {
      {"drive silent", [](sim::Misbehaviour& m) { m.silent = true; }, VEXO_ERR_NO_REPLY, false},
      {"reply later than the read waits", [](sim::Misbehaviour& m) { m.delayMs = 1500; }, VEXO_ERR_NO_REPLY, false, true},
      {"garbage on the line", [](sim::Misbehaviour& m) { m.noiseEvery = 1; }, VEXO_OK, false},
      {"garbled replies", [](sim::Misbehaviour& m) { m.corruptEvery = 1; }, VEXO_ERR_NO_REPLY, false},
      {"drive killed during a read", [](sim::Misbehaviour& m) { m.hangUp = true; }, VEXO_ERR_NO_REPLY, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ProcessUsage before = ProcessUsage::Now();
    sim::Misbehaviour m;
    c.fault(m);
    drive->SetMisbehaviour(m);
    double v = 0;
    const uint64_t sent = drives.back().line->RepliesSent();
    CallCost cost = Measure([&] { return ReadVal(1, "pos", &v); });
    ExpectReadUnderFault(cost, c.result, v, 2.5);
    drive->SetMisbehaviour(sim::Misbehaviour());
    // A late reply must be out before the port is opened again: once it is,
    // the reopened port never hands it to the next read (which would take
    // it for its own and leave every later read one reply behind).
    if (c.lateReply) {
      EXPECT_TRUE(WaitFor([&] { return drives.back().line->RepliesSent() > sent; }, 10000));
    }
    if (c.driveGone) {
      // The line is gone: a new scan finds the drive that replaced it.
      drive = &AddDrive();
      drive->SetValue("pos", 2.5);
      ASSERT_EQ(EnumDevices(false), 1);
    } else {
      EXPECT_EQ(ClosePort(1), VEXO_OK);
      EXPECT_EQ(OpenPort(1), VEXO_OK);
    }
    drive->SetValue("pos", 3.5);
    ExpectRecovered([](double* out) { return ReadVal(1, "pos", out); }, 2.5, 3.5);
    drive->SetValue("pos", 2.5);
    if (!c.driveGone) {
      EXPECT_TRUE(BackTo(before)) << "descriptors or threads left behind";
    } else {
      // The new drive's own pseudo-terminal is the simulator's, not ours.
      EXPECT_LE(ProcessUsage::Now().tasks, before.tasks + 2);
    }
  }
}

}  // namespace
