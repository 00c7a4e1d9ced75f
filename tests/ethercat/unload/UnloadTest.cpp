// The shared library loaded with dlopen, a scan with an open EtherCAT slave
// (its master's mailbox thread polling), CloseParser, dlclose: no thread of
// the library may run its code after the unload. Inside scripts/netns-run.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/NetNamespace.h"
#include "sim/DriveModel.h"
#include "sim/EtherCATSlaveSegment.h"
#include "tests/ethercat/ThreadCount.h"

namespace {

TEST(LibraryUnload, AfterCloseParserNoThreadOfTheLibraryRemains) {
  const char* netns = getenv("VEXO_NETNS");
  if (!netns || strcmp(netns, "1") != 0) GTEST_SKIP() << "runs only under scripts/netns-run";
  const std::string fixtures = std::string(VEXO_FIXTURES) + "/ethernet";
  setenv("VEXO_DEVICE_DIR", fixtures.c_str(), 1);
  ASSERT_EQ(0, system((std::string(getenv("VEXO_NETNS_DRIVE")) + " ecat ec1").c_str()));
  sim::DriveModel model;
  model.LoadDescription(fixtures + "/tree.dev");
  sim::EtherCATSlaveSegment segment({&model});
  {
    NetNamespace inside("ec1");
    ASSERT_TRUE(inside.Entered());
    ASSERT_TRUE(segment.Start("eth0"));
  }
  const int before = ThreadCount();

  void* lib = dlopen(VEXO_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(nullptr, lib) << dlerror();
  auto init = reinterpret_cast<int (*)()>(dlsym(lib, "InitParser"));
  auto close = reinterpret_cast<int (*)()>(dlsym(lib, "CloseParser"));
  auto scan = reinterpret_cast<int (*)(bool)>(dlsym(lib, "EnumDevices"));
  auto open = reinterpret_cast<int (*)(int)>(dlsym(lib, "OpenPort"));
  auto read = reinterpret_cast<int (*)(int, const char*, double*)>(dlsym(lib, "ReadVal"));
  ASSERT_TRUE(init && close && scan && open && read);
  ASSERT_EQ(1, init());
  testing::internal::CaptureStdout();
  EXPECT_EQ(1, scan(false));
  ASSERT_EQ(0, open(1));
  double v;
  EXPECT_EQ(0, read(1, "gain", &v));
  testing::internal::GetCapturedStdout();
  EXPECT_GT(ThreadCount(), before);  // receive threads and the mailbox thread run
  close();
  ASSERT_EQ(0, dlclose(lib));
  // A thread left running would now execute unmapped code and end the
  // process; none is left.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(before, ThreadCount());
  segment.Stop();
  (void)!system((std::string(getenv("VEXO_NETNS_DRIVE")) + " del ec1").c_str());
}

}  // namespace
