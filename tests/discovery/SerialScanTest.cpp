// The serial stage of the scan and the device exports over the serial link,
// end to end: simulated drives on pseudo-terminals listed as USB-serial
// ports, the library driven through its exports only.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/SerialPort.h"
#include "tests/discovery/SerialDriveFixture.h"

namespace {

class SerialScanTest : public SerialDriveFixture {};

TEST_F(SerialScanTest, PlacesAnsweringDrivesInPortOrder) {
  AddDrive();
  Silence(AddDrive());                 // probed, no answer: no slot
  AddDrive().SetGateway(true);         // "ip16" reads 2: still a device of its own
  AddDrive("ftdi_sio");                // not a candidate: never touched
  AddDrive();
  ASSERT_EQ(EnumDevices(false), 3);
  EXPECT_EQ(PortName(1), "ttyUSB0");
  EXPECT_EQ(PortName(2), "ttyUSB2");
  EXPECT_EQ(PortName(3), "ttyUSB4");
  EXPECT_EQ(PortName(4), "<-600>");
  EXPECT_EQ(drives[3].line->FramesReceived(), 0u);
  // The silent drive was asked for "st3" and nothing more.
  auto h = drives[1].model->History();
  ASSERT_FALSE(h.empty());
  EXPECT_EQ(h[0].cmd, 5);
  EXPECT_EQ(h[0].address, 0x0010);
  // Each answering drive was asked "st3", then "ip16".
  h = drives[2].model->History();
  ASSERT_GE(h.size(), 2u);
  EXPECT_EQ(h[1].address, 0x0020);
  // The gateway stage closed the gateway drive's port after its probe.
  double v = 0;
  ASSERT_EQ(OpenPort(2), VEXO_OK);
  EXPECT_EQ(ReadVal(2, "ip16", &v), VEXO_OK);
  EXPECT_EQ(v, 2.0);
}

// A port that another opener holds does not open: it costs no slot, and the
// drive behind it is never asked anything.
TEST_F(SerialScanTest, APortInUseIsPassedOver) {
  AddDrive();
  AddDrive();
  AddDrive();
  {
    SerialPort holder;
    ASSERT_EQ(holder.Open("ttyUSB1"), SerialPort::Opened);
    ASSERT_EQ(EnumDevices(true), 2);
    EXPECT_EQ(PortName(1), "ttyUSB0");
    EXPECT_EQ(PortName(2), "ttyUSB2");
    EXPECT_EQ(drives[1].line->FramesReceived(), 0u);
  }
  ASSERT_EQ(EnumDevices(true), 3);
  EXPECT_EQ(PortName(2), "ttyUSB1");
}

TEST_F(SerialScanTest, DescriptionWithoutSt3FindsNoDrive) {
  UseDescription("discovery_nost3");
  AddDrive();
  AddDrive();
  EXPECT_EQ(EnumDevices(false), 0);
  EXPECT_EQ(PortName(1), "<-600>");
  // The probe fails on the missing parameter before anything is sent.
  for (auto& d : drives) EXPECT_EQ(d.line->FramesReceived(), 0u);
}

// A host without a description file is told where it was looked for,
// instead of a scan that silently finds nothing; with one, nothing is said.
TEST_F(SerialScanTest, AScanWithoutDescriptionFileSaysWhereItLooked) {
  AddDrive();
  char line[256];
  for (const char* folder : {"table_none", "discovery"}) {
    UseDescription(folder);
    do GetVexoDllMessage(line);
    while (line[0]);
    EnumDevices(false);
    std::vector<std::string> lines;
    for (GetVexoDllMessage(line); line[0]; GetVexoDllMessage(line)) lines.push_back(line);
    if (std::string(folder) == "table_none") {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0], "No description file " + description + "/tree*.dev");
    } else {
      EXPECT_TRUE(lines.empty());
    }
  }
}

TEST_F(SerialScanTest, CloseAfterProbeLeavesThePortClosedAndTheHandleValid) {
  AddDrive();
  struct Case {
    bool closeAfterProbe;
    int openResult;  // OpenPort right after the scan
  } cases[] = {{true, VEXO_OK}, {false, VEXO_ERR_PORT_ALREADY_OPEN}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.closeAfterProbe);
    ASSERT_EQ(EnumDevices(c.closeAfterProbe), 1);
    if (c.closeAfterProbe) {
      EXPECT_TRUE(WaitFor([&] { return !drives[0].line->LinkReady(); }));
    }
    EXPECT_EQ(OpenPort(1), c.openResult);
    double v = -1;
    EXPECT_EQ(ReadVal(1, "st3", &v), VEXO_OK);
  }
}

TEST_F(SerialScanTest, Ip16TruncatedToTwoMakesAGateway) {
  UseDescription("discovery_ip16_fixed");
  driveDescription = "discovery_ip16_fixed";
  struct Case {
    double ip16;
    bool gateway;
  } cases[] = {{2.0, true}, {2.9, true}, {1.99, false}, {3.0, false}};
  for (const Case& c : cases) ASSERT_TRUE(AddDrive().SetValue("ip16", c.ip16));
  ASSERT_EQ(EnumDevices(false), 4);  // a gateway is a device as well
  for (int h = 1; h <= 4; h++) {
    SCOPED_TRACE(cases[h - 1].ip16);
    // The gateway stage leaves a gateway's port closed; a plain drive's port
    // stays open after the scan.
    EXPECT_EQ(OpenPort(h), cases[h - 1].gateway ? VEXO_OK : VEXO_ERR_PORT_ALREADY_OPEN);
  }
}

TEST_F(SerialScanTest, SeventeenCandidatesFillSixteenSlots) {
  for (int i = 0; i < 17; i++) AddDrive();
  ASSERT_EQ(EnumDevices(true), 16);
  EXPECT_EQ(PortName(16), "ttyUSB15");
  EXPECT_EQ(PortName(17), "<-600>");
  EXPECT_EQ(drives[16].line->FramesReceived(), 0u);  // never probed
}

std::atomic<int> staleCalls{0};
void CountStale(int, int, double, const unsigned char*, int) { staleCalls++; }

TEST_F(SerialScanTest, SecondScanRetiresTheFirstAndRenumbersFromSlotZero) {
  AddDrive();
  AddDrive();
  AddDrive();
  ASSERT_EQ(EnumDevices(false), 3);
  // A stream of the first scan's handle 3 (ttyUSB2) runs when the scan repeats.
  ASSERT_EQ(AddParamToStream(3, "gain", CountStale), VEXO_OK);
  ASSERT_EQ(StartStream(3), VEXO_OK);
  ASSERT_TRUE(WaitFor([] { return staleCalls > 0; }));
  Silence(*drives[0].model);
  ASSERT_EQ(EnumDevices(false), 2);
  EXPECT_EQ(PortName(1), "ttyUSB1");
  EXPECT_EQ(PortName(2), "ttyUSB2");
  EXPECT_EQ(PortName(3), "<-600>");
  // The drive still streams, but the retired subscription is gone with its device.
  EXPECT_TRUE(drives[2].model->Streaming());
  int seen = staleCalls;
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(staleCalls, seen);
}

TEST_F(SerialScanTest, SetUpIsIdempotentAndASecondSetUpRetiresDevices) {
  EXPECT_EQ(InitParser(), 1);
  AddDrive();
  AddDrive().SetGateway(true);  // its gateway goes with its device
  ASSERT_EQ(EnumDevices(false), 2);
  EXPECT_EQ(CloseParser(), 0);  // no CAN adapter library loaded
  EXPECT_EQ(CloseParser(), 0);
  EXPECT_EQ(PortName(1), "ttyUSB0");  // tear-down leaves the devices
  EXPECT_EQ(InitParser(), 1);
  EXPECT_EQ(PortName(1), "<-600>");
  EXPECT_EQ(PortName(2), "<-600>");
  // The retired device's port was closed: the line is free for a new scan.
  EXPECT_TRUE(WaitFor([&] { return !drives[0].line->LinkReady(); }));
  EXPECT_EQ(EnumDevices(false), 2);
  double v = 0;
  EXPECT_EQ(ReadVal(1, "st3", &v), VEXO_OK);
}

int Entries(const char* dir) {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    (void)e;
    n++;
  }
  return n;
}

// Scans that open, probe, keep, drop and retire ports (a silent drive, a
// gateway, ports closed after the probe or left open) give every descriptor
// and every receive thread back once their devices are retired.
TEST_F(SerialScanTest, RetiredScansLeaveNoDescriptorOrThreadBehind) {
  AddDrive();
  Silence(AddDrive());
  AddDrive().SetGateway(true);
  AddDrive();
  auto scanNothing = [] {
    const char* classDir = getenv("VEXO_TTY_CLASS_DIR");
    std::string saved = classDir ? classDir : "";
    setenv("VEXO_TTY_CLASS_DIR", "/nonexistent", 1);
    EXPECT_EQ(EnumDevices(false), 0);
    setenv("VEXO_TTY_CLASS_DIR", saved.c_str(), 1);
  };
  scanNothing();  // whatever the first scan starts for good is in the baseline
  const int fds = Entries("/proc/self/fd"), threads = Entries("/proc/self/task");
  for (bool closeAfterProbe : {false, true}) ASSERT_EQ(EnumDevices(closeAfterProbe), 3);
  double v = 0;
  EXPECT_EQ(OpenPort(2), VEXO_OK);  // the gateway's port, closed by its stage
  EXPECT_EQ(ReadVal(2, "st3", &v), VEXO_OK);
  scanNothing();
  EXPECT_EQ(Entries("/proc/self/fd"), fds);
  EXPECT_TRUE(WaitFor([&] { return Entries("/proc/self/task") == threads; }))
      << Entries("/proc/self/task") << " threads, " << threads << " before";
}

// The device exports through the serial link of a scanned drive.
class SerialLinkTest : public SerialScanTest {
 protected:
  void SetUp() override {
    SerialScanTest::SetUp();
    drive = &AddDrive();
    ASSERT_EQ(EnumDevices(false), 1);
  }
  sim::Received LastCommand() {
    auto h = drive->History();
    return h.empty() ? sim::Received{} : h.back();
  }
  sim::DriveModel* drive = nullptr;
};

TEST_F(SerialLinkTest, ReadsAndWritesInBothWidths) {
  drive->SetValue("gain", -7);
  drive->SetValue("pos", 2.5);
  double v = 0;
  ASSERT_EQ(ReadVal(1, "gain", &v), VEXO_OK);
  EXPECT_EQ(v, -7.0);
  ASSERT_EQ(ReadVal(1, "pos", &v), VEXO_OK);
  EXPECT_EQ(v, 2.5);

  struct Case {
    const char* name;
    double value;
    bool save;
    int cmd;
    int address;
    int32_t raw;
  } cases[] = {
      {"pos", -1.25, true, 7, 0x200, -81920},
      {"gain", 300, false, 0x13, 0x103, 300},
      {"gain", -2, true, 7, 0x103, -2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    drive->ClearHistory();
    ASSERT_EQ(c.save ? WriteVal(1, c.name, c.value) : WriteValNoSave(1, c.name, c.value), VEXO_OK);
    ASSERT_TRUE(WaitFor([&] { return LastCommand().cmd == c.cmd; }));
    EXPECT_EQ(LastCommand().address, c.address);
    EXPECT_EQ(LastCommand().value, c.raw);
    ASSERT_EQ(ReadVal(1, c.name, &v), VEXO_OK);  // read back from the drive
    EXPECT_EQ(v, c.value);
  }
}

TEST_F(SerialLinkTest, AnAbsentDriveGivesNoReplyAndAStuffedAddressPassesBothWays) {
  // 0x0103 carries a byte that must be stuffed in both directions.
  drive->SetValue("gain", 0x0103);
  double v = 0;
  ASSERT_EQ(ReadVal(1, "gain", &v), VEXO_OK);
  EXPECT_EQ(v, 259.0);
  Silence(*drive);
  EXPECT_EQ(ReadVal(1, "gain", &v), VEXO_ERR_NO_REPLY);
}

TEST_F(SerialLinkTest, ProgramsGoAndComeBackWordForWord) {
  const short words[] = {0x1111, -2, 0x0103, 0x7FFF};
  const int info = 0x42;
  int header = WriteProgram(1, 2, words, 4, info);
  EXPECT_EQ(header, 4 | info << 8);
  // The last word is not waited for: it reaches the drive a little later.
  const std::vector<uint16_t> stored = {0x1111, 0xFFFE, 0x0103, 0x7FFF};
  EXPECT_TRUE(WaitFor([&] { return drive->ProgramWords() == stored; }));
  short back[255] = {};
  int gotInfo = -1;
  ASSERT_EQ(LoadProgram(1, 2, back, &gotInfo), 4);
  EXPECT_EQ(gotInfo, info);
  for (int i = 0; i < 4; i++) EXPECT_EQ(back[i], words[i]) << i;
  double selected = 0;
  ASSERT_TRUE(drive->GetValue("ip3", &selected));
  EXPECT_EQ(selected, 2.0);
}

std::mutex streamMutex;
std::vector<double> streamValues;
std::vector<int> streamSlots;
void OnStream(int slot, int address, double value, const unsigned char*, int) {
  std::lock_guard<std::mutex> g(streamMutex);
  if (address == 0x200) {
    streamValues.push_back(value);
    streamSlots.push_back(slot);
  }
}
std::atomic<int> waitStepCalls{0};
std::atomic<int> waitStepValue{0};
void OnWaitStep(int, int, double value, const unsigned char*, int) {
  waitStepValue = int(value);
  waitStepCalls++;
}

TEST_F(SerialLinkTest, StreamsAndWaitStepsReachTheirCallbacks) {
  drive->SetValue("pos", 0.5);
  ASSERT_EQ(AddParamToStream(1, "pos", OnStream), VEXO_OK);
  ASSERT_EQ(StartStream(1), VEXO_OK);
  auto count = [] {
    std::lock_guard<std::mutex> g(streamMutex);
    return streamValues.size();
  };
  ASSERT_TRUE(WaitFor([&] { return count() >= 5; }));
  ASSERT_EQ(StopStream(1), VEXO_OK);
  EXPECT_TRUE(WaitFor([&] { return !drive->Streaming(); }));
  EXPECT_EQ(RemoveParamFromStream(1, "pos"), VEXO_OK);
  {
    std::lock_guard<std::mutex> g(streamMutex);
    for (size_t i = 0; i < streamValues.size(); i++) {
      EXPECT_EQ(streamValues[i], 0.5);
      EXPECT_EQ(streamSlots[i], 0);
    }
  }
  EXPECT_TRUE(WaitFor([&] { return drive->StreamList().empty(); }));

  ASSERT_EQ(StartWaitStep(1, OnWaitStep), VEXO_OK);
  ASSERT_TRUE(drive->EmitWaitStep(9));
  ASSERT_TRUE(WaitFor([] { return waitStepCalls > 0; }));
  EXPECT_EQ(waitStepValue, 9);
  EXPECT_EQ(StopWaitStep(1), VEXO_OK);
}

TEST_F(SerialLinkTest, PLCAndFactoryReset) {
  ASSERT_EQ(StartPLC(1, 3), VEXO_OK);
  EXPECT_TRUE(WaitFor([&] { return drive->PLCProgram() == 3; }));
  ASSERT_EQ(StopPLC(1), VEXO_OK);
  EXPECT_TRUE(WaitFor([&] { return drive->PLCProgram() == -1; }));
  ASSERT_EQ(ResetToFactoryDefault(1), VEXO_OK);
  EXPECT_TRUE(WaitFor([&] { return drive->FactoryResets() == 1; }));
}

}  // namespace
