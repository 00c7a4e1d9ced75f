// The serial link against a drive that misbehaves: frames split across
// writes, late, dropped or garbled replies, a line that hangs up.
#include "tests/discovery/SerialDriveFixture.h"

namespace {

class SerialMisbehaviourTest : public SerialDriveFixture {
 protected:
  void SetUp() override {
    SerialDriveFixture::SetUp();
    drive = &AddDrive();
    drive->SetValue("pos", 2.5);
    ASSERT_EQ(EnumDevices(false), 1);
  }
  sim::DriveModel* drive = nullptr;
};

TEST_F(SerialMisbehaviourTest, ReadsSurviveOrFailCleanly) {
  struct Case {
    const char* what;
    sim::Misbehaviour m;
    int results[3];  // of three reads in a row
  };
  sim::Misbehaviour split, late, drop, corrupt;
  split.splitFrames = true;
  late.delayMs = 300;
  drop.dropEvery = 2;
  corrupt.corruptEvery = 1;
  const Case cases[] = {
      {"split frames", split, {VEXO_OK, VEXO_OK, VEXO_OK}},
      {"late replies", late, {VEXO_OK, VEXO_OK, VEXO_OK}},
      {"every second reply dropped", drop, {VEXO_OK, VEXO_ERR_NO_REPLY, VEXO_OK}},
      // A garbled reply names another address: no request takes it.
      {"garbled replies", corrupt, {VEXO_ERR_NO_REPLY, VEXO_ERR_NO_REPLY, VEXO_ERR_NO_REPLY}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    drive->SetMisbehaviour(c.m);
    for (int i = 0; i < 3; i++) {
      double v = 0;
      ASSERT_EQ(ReadVal(1, "pos", &v), c.results[i]) << "read " << i;
      if (c.results[i] == VEXO_OK) {
        EXPECT_EQ(v, 2.5) << "read " << i;
      }
    }
  }
  drive->SetMisbehaviour(sim::Misbehaviour());
  double v = 0;
  EXPECT_EQ(ReadVal(1, "pos", &v), VEXO_OK);
}

TEST_F(SerialMisbehaviourTest, AHungUpLineFailsReadsAndDropsOutOfTheNextScan) {
  sim::Misbehaviour h;
  h.hangUp = true;
  drive->SetMisbehaviour(h);
  double v = 0;
  EXPECT_NE(ReadVal(1, "pos", &v), VEXO_OK);
  EXPECT_TRUE(WaitFor([&] { return drives[0].line->HungUp(); }));
  EXPECT_NE(ReadVal(1, "pos", &v), VEXO_OK);
  ClosePort(1);
  EXPECT_EQ(EnumDevices(false), 0);  // the port is gone
}

}  // namespace
