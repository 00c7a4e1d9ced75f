/*
 * Builds a fake tty class folder in a temporary directory and points SerialPortList at it through
 * the VEXO_TTY_CLASS_DIR variable. The tests then check which entries it lists, in what order and
 * under what names, and how EnumValue reports them into fixed buffers.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/SerialPortList.h"

namespace fs = std::filesystem;

namespace {

// A tty class folder as sysfs lays it out: <tty>/device/driver links to the
// driver's folder.
class SerialPortListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vexo-tty-class-XXXXXX";
    // mkdtemp fills in the X's of tmpl in place, and dir copies the result before tmpl goes out of
    // scope.
    dir = mkdtemp(tmpl);
    setenv("VEXO_TTY_CLASS_DIR", dir.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("VEXO_TTY_CLASS_DIR");
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  void Tty(const std::string& name, const char* driver) {
    fs::create_directories(dir / name / "device");
    // The link's target is never created; only the link itself is made.
    if (driver) fs::create_symlink(std::string("../../../bus/usb-serial/drivers/") + driver, dir / name / "device" / "driver");
  }
  fs::path dir;
};

TEST_F(SerialPortListTest, ListsPortsWithDriversAsTheRegistryKeyDoes) {
  Tty("ttyUSB10", "cp210x");
  Tty("ttyUSB2", "cp210x");
  Tty("ttyUSB0", "cp210x");
  Tty("ttyS0", "serial8250");
  Tty("ttyS1", "serial8250");
  Tty("ttyACM0", nullptr);  // no driver link: not a port
  fs::create_directories(dir / "tty0");  // a console: no device at all
  SerialPortList list;
  ASSERT_TRUE(list.Open());
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& v : list.Values()) got.push_back({v.name, v.data});
  // Entries come in tty name order with numbers compared as numbers, so ttyUSB10 follows ttyUSB2.
  // Each driver numbers its ports from 0 in that order, and the data is the tty name.
  std::vector<std::pair<std::string, std::string>> want = {
      {"\\Device\\serial82500", "ttyS0"},
      {"\\Device\\serial82501", "ttyS1"},
      {"\\Device\\Silabser0", "ttyUSB0"},
      {"\\Device\\Silabser1", "ttyUSB2"},
      {"\\Device\\Silabser2", "ttyUSB10"},
  };
  EXPECT_EQ(got, want);

  // Enumerated into fixed buffers as the scan reads them.
  char name[256], data[256];
  unsigned nameLen = sizeof name, dataLen = sizeof data;
  ASSERT_EQ(list.EnumValue(2, name, &nameLen, data, &dataLen), SerialPortList::Ok);
  EXPECT_STREQ(name, "\\Device\\Silabser0");
  EXPECT_STREQ(data, "ttyUSB0");
  EXPECT_EQ(nameLen, strlen(name));
  // On success, nameLen gets the name's length without its terminator and dataLen the data's
  // length with it.
  EXPECT_EQ(dataLen, strlen(data) + 1);
  nameLen = 5;
  dataLen = sizeof data;
  // A 5-byte name buffer cannot hold the name, so MoreData is returned.
  EXPECT_EQ(list.EnumValue(2, name, &nameLen, data, &dataLen), SerialPortList::MoreData);
  nameLen = sizeof name;
  // Index 5 is one past the five entries, and a negative index also gives NoMoreItems.
  EXPECT_EQ(list.EnumValue(5, name, &nameLen, data, &dataLen), SerialPortList::NoMoreItems);
  EXPECT_EQ(list.EnumValue(-1, name, &nameLen, data, &dataLen), SerialPortList::NoMoreItems);
}

TEST_F(SerialPortListTest, MissingFolderIsAMissingKey) {
  setenv("VEXO_TTY_CLASS_DIR", (dir / "absent").c_str(), 1);
  SerialPortList list;
  EXPECT_FALSE(list.Open());
  EXPECT_TRUE(list.Values().empty());
}

}  // namespace
