// The mailbox thread's "SM status" line stays whole while the host prints
// from its own thread: the demo showed a host line inside it.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

#include "ethercat/PortEtherCAT.h"
#include "tests/ethercat/SegmentFixture.h"
#include "tests/ethercat/SegmentLoop.h"
#include "tests/support/WaitFor.h"

namespace {

// True when out holds, from at, eight lower-case hexadecimal numbers each
// followed by a space, then the line's end.
bool EightStatusBytes(const std::string& out, size_t at) {
  for (int i = 0; i < 8; i++) {
    size_t digits = 0;
    while (at < out.size() && ((out[at] >= '0' && out[at] <= '9') || (out[at] >= 'a' && out[at] <= 'f'))) {
      at++;
      digits++;
    }
    if (digits == 0 || at >= out.size() || out[at] != ' ') return false;
    at++;
  }
  return at < out.size() && out[at] == '\n';
}

// Counts "SM status: \n" in out, and those followed at once by the eight
// status bytes and the line's end.
void CountStatusLines(const std::string& out, int* all, int* whole) {
  const std::string head = "SM status: \n";
  *all = 0;
  *whole = 0;
  for (size_t at = out.find(head); at != std::string::npos; at = out.find(head, at + 1)) {
    (*all)++;
    if (EightStatusBytes(out, at + head.size())) (*whole)++;
  }
}

// One slave, counted, with stdout captured; the capture is ended after the
// test whatever becomes of it.
class MailboxStatusLine : public SegmentTest {
 protected:
  MailboxStatusLine() : SegmentTest(1, /*checkRefusals=*/false) {}
};

TEST_F(MailboxStatusLine, StaysWholeBesideTheHostsOutput) {
  PortEtherCAT* slave = new PortEtherCAT(&seg.loop->master, 1);
  slave->AddRef();
  seg.loop->master.AddSlave(slave);
  slave->Open();

  std::atomic<bool> stop{false};
  std::atomic<long> hostLines{0};
  std::thread host([&] {
    while (!stop.load()) {
      printf("host line\n");
      hostLines++;
      std::this_thread::yield();
    }
  });
  long before = seg.segment->Slave(0).MailboxMessages();
  seg.loop->master.StartThread();
  // Enough polls that the host's lines fall between the status line's
  // pieces many times over when it is printed in pieces.
  bool polled = WaitFor([&] { return seg.segment->Slave(0).MailboxMessages() - before >= 2000; }, 60000);
  seg.loop->master.StopThread();
  stop = true;
  host.join();
  seg.loop->master.ReleaseSlaves();
  fflush(stdout);
  std::string out = EndCapture();
  ASSERT_TRUE(polled);
  ASSERT_GT(hostLines.load(), 0);
  int all = 0, whole = 0;
  CountStatusLines(out, &all, &whole);
  EXPECT_GE(all, 2000);
  EXPECT_EQ(all, whole) << "status lines broken by other output";
}

}  // namespace
