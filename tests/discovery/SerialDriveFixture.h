#pragma once
// Simulated serial drives on pseudo-terminals, listed to the library as
// USB-serial ports of a fake tty class folder, and the library set up to
// scan them. Each test adds its drives, then calls EnumDevices.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sim/DriveModel.h"
#include "sim/FakeSerialTree.h"
#include "sim/SerialFrontEnd.h"
#include "tests/support/WaitFor.h"
#include "vexo.h"

struct SimDrive {
  std::unique_ptr<sim::DriveModel> model;
  std::unique_ptr<sim::SerialFrontEnd> line;  // declared after the model: stops first
};

class SerialDriveFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    tree = std::make_unique<sim::FakeSerialTree>();
    ASSERT_TRUE(tree->Ok());
    setenv("VEXO_TTY_CLASS_DIR", tree->TtyClassDir().c_str(), 1);
    setenv("VEXO_DEV_DIR", tree->DevDir().c_str(), 1);
    UseDescription("discovery");
    ASSERT_EQ(InitParser(), 1);
  }
  void TearDown() override {
    // A scan of no port retires every device, the library's own way.
    tree.reset();
    setenv("VEXO_TTY_CLASS_DIR", "/nonexistent", 1);
    EnumDevices(false);
    CloseParser();
    drives.clear();
    unsetenv("VEXO_TTY_CLASS_DIR");
    unsetenv("VEXO_DEV_DIR");
    unsetenv("VEXO_DEVICE_DIR");
  }
  void UseDescription(const std::string& folder) {
    description = std::string(VEXO_FIXTURES) + "/" + folder;
    setenv("VEXO_DEVICE_DIR", description.c_str(), 1);
  }
  // A drive on port ttyUSB<n> (n = number of drives so far) of the driver.
  sim::DriveModel& AddDrive(const std::string& driver = "cp210x") {
    SimDrive d;
    d.model = std::make_unique<sim::DriveModel>();
    EXPECT_TRUE(d.model->LoadDescription(std::string(VEXO_FIXTURES) + "/" + driveDescription + "/tree.dev"));
    d.model->SetStreamPeriodMs(5);
    d.line = std::make_unique<sim::SerialFrontEnd>(*d.model);
    EXPECT_TRUE(d.line->Start());
    EXPECT_TRUE(tree->Add("ttyUSB" + std::to_string(drives.size()), d.line->SlavePath(), driver));
    drives.push_back(std::move(d));
    return *drives.back().model;
  }
  static std::string PortName(int handle) {
    char name[35] = {};
    if (GetPortName(handle, name) != VEXO_OK) return "<" + std::to_string(GetPortName(handle, name)) + ">";
    return name;
  }
  static void Silence(sim::DriveModel& m) {
    sim::Misbehaviour mb;
    mb.silent = true;
    m.SetMisbehaviour(mb);
  }

  std::unique_ptr<sim::FakeSerialTree> tree;
  std::vector<SimDrive> drives;
  std::string description;
  // The fixture folder whose description the simulated drives are built from.
  std::string driveDescription = "discovery";
};
