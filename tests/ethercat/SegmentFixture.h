#pragma once
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/MessageLog.h"
#include "ethercat/PortEtherCAT.h"
#include "ethercat/SlaveEnumerator.h"
#include "tests/ethercat/SegmentLoop.h"

// The library's queued message lines, in order; the queue is left empty.
inline std::vector<std::string> TakeMessages() {
  std::vector<std::string> out;
  char line[MessageLog::MaxLine];
  while (DllMessages.Size() > 0) {
    DllMessages.Pop(line);
    out.push_back(line);
  }
  return out;
}

// n bytes of a fixed pattern (byte i is (i * 37 + 11) & 0xFF), to stand for
// a firmware file.
inline std::vector<uint8_t> PatternBytes(size_t n) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i < n; i++) out.push_back(uint8_t((i * 37 + 11) & 0xFF));
  return out;
}

// Writes bytes to path, replacing what it held; false when the file could
// not be opened.
inline bool WriteBytesFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return false;
  if (!bytes.empty()) fwrite(bytes.data(), 1, bytes.size(), f);  // an empty vector's data may be null
  fclose(f);
  return true;
}

// A simulated segment of a given number of slaves in front of a master
// without a network, with stdout captured for the test and the slaves
// counted by the enumerator before each test; frames sent up to then are
// forgotten. After each test: the mailbox thread stopped, optionally every
// slave checked to have taken each message as it came, the master's slaves
// and `port` released, the message queue emptied and the capture ended.
class SegmentTest : public ::testing::Test {
 protected:
  SegmentTest(int slaves, bool checkRefusals)
      : seg{slaves, FixtureDescription()}, slaves_(slaves), checkRefusals_(checkRefusals) {}

  void SetUp() override {
    TakeMessages();
    testing::internal::CaptureStdout();
    capturing_ = true;
    SlaveEnumerator e(&seg.loop->master);
    e.Run();
    ASSERT_EQ(slaves_, e.count);
    seg.loop->ClearSent();
  }

  void TearDown() override {
    seg.loop->master.StopThread();
    if (checkRefusals_) {
      // The slaves took every message as it came.
      for (size_t i = 0; i < seg.segment->Size(); i++) {
        EXPECT_EQ(0, seg.segment->Slave(i).Refusals()) << seg.segment->Slave(i).LastRefusal();
      }
    }
    seg.loop->master.ReleaseSlaves();
    delete port;
    port = nullptr;
    TakeMessages();
    EndCapture();
  }

  // Ends the capture of stdout (when still open) and returns what it took.
  std::string EndCapture() {
    if (!capturing_) return "";
    capturing_ = false;
    return testing::internal::GetCapturedStdout();
  }

  SimSegmentLoop seg;
  PortEtherCAT* port = nullptr;  // a port of the test's own, deleted after it

 private:
  int slaves_;
  bool checkRefusals_;
  bool capturing_ = false;
};
