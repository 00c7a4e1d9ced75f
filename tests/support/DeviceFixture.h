#pragma once
#include <gtest/gtest.h>

#include "core/Device.h"
#include "core/DeviceTable.h"
#include "tests/support/TestPort.h"

// One device in slot 0 (handle 1) bound to a TestPort, built from the
// description file in tests/fixtures/core_device.
class DeviceFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  Device* Make(int slot, TestPort** portOut);

  static constexpr int kHandle = 1;
  Device* device = nullptr;
  TestPort* port = nullptr;
  FakeDrive drive;
};
