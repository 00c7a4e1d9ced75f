// Lifetimes on the TCP link: nothing of a socket is freed while its receive
// thread still runs, and two threads closing (or reopening) one port never
// wait for each other.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <unistd.h>

#include "core/RequestRegistry.h"
#include "platform/Event.h"
#include "platform/Thread.h"
#include "tests/ethernet/NetFixture.h"
#include "transport/ethernet/AddressRecord.h"
#include "transport/ethernet/PortEthernet.h"
#include "transport/ethernet/SPSSocket.h"

namespace {

using Clk = std::chrono::steady_clock;
long MsSince(Clk::time_point t) {
  return long(std::chrono::duration_cast<std::chrono::milliseconds>(Clk::now() - t).count());
}

// Runs `action` once, from inside the first dispatch (on the socket's
// receive thread), as a host callback may.
class OnceHandler : public ReplyRecorder {
 public:
  std::function<void()> action;
  std::atomic<bool> acted{false};
  void OnData(int slot, int address, double value, const unsigned char* raw, int rawLength) override {
    if (!acted.exchange(true)) action();
    ReplyRecorder::OnData(slot, address, value, raw, rawLength);
  }
};

// Waits until no thread of the library runs beyond `baseline`.
bool ThreadsBackTo(int baseline, int ms) {
  auto t0 = Clk::now();
  while (Thread::Alive() > baseline && MsSince(t0) < ms) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return Thread::Alive() <= baseline;
}

class EthernetLifetime : public ::testing::Test {
 protected:
  void SetUp() override { REQUIRE_PRIVATE_NETWORK(); }
};

// The callback closes its own port and stays in the delivery; meanwhile the
// host deletes the port and with it the socket. The delete must not wait for
// the callback, and the thread must end cleanly afterwards, touching nothing
// that was freed (AddressSanitizer checks that).
TEST_F(EthernetLifetime, SocketDeletedWhileItsThreadRuns) {
  EthDrive drive("d1", "10.77.0.21");
  ASSERT_TRUE(drive.Start(true, false));
  drive.model.AddParam({"p", 0x10, 0, false, false, 0, 42, 42});
  const int baseline = Thread::Alive();
  SPSSocket* socket = new SPSSocket();
  PortEthernet* port;
  {
    AddressRecord record("10.77.0.21", socket);
    port = new PortEthernet(&record, 5, "10.77.0.21");
  }
  OnceHandler h;
  Event closed{true, false}, release{true, false};
  h.action = [&] {
    port->Close();
    closed.Set();
    release.Wait(10000);
  };
  Requests::Request* r = PendingRequests.Register(-1, -1, &h, 5);
  ASSERT_EQ(port->Open(), 0);
  port->SendCommandEx(5, 0x10, 0);
  ASSERT_TRUE(closed.Wait(5000));
  auto t0 = Clk::now();
  delete port;  // the last holder of the socket
  long deleteMs = MsSince(t0);
  release.Set();
  EXPECT_LT(deleteMs, 1000) << "the delete waited for the callback";
  EXPECT_TRUE(ThreadsBackTo(baseline, 5000));
  PendingRequests.Remove(r);
}

// A host thread closes the port while a callback on its receive thread
// closes or reopens it: both calls return.
TEST_F(EthernetLifetime, TwoThreadsClosingOnePortDoNotDeadlock) {
  struct Case {
    const char* name;
    bool reopen;  // the callback opens instead of closing
    const char* ns;
    const char* address;
  } cases[] = {{"close", false, "d2", "10.77.0.22"}, {"open", true, "d3", "10.77.0.23"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EthDrive drive(c.ns, c.address);
    ASSERT_TRUE(drive.Start(true, false));
    drive.model.AddParam({"p", 0x10, 0, false, false, 0, 42, 42});
    SPSSocket* socket = new SPSSocket();
    AddressRecord record(c.address, socket);
    PortEthernet* port = new PortEthernet(&record, 5, c.address);
    OnceHandler h;
    Event inside{true, false}, callbackDone{true, false}, hostDone{true, false};
    h.action = [&] {
      inside.Set();
      // The host's Close is under way by now (it waits for this thread).
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      if (c.reopen)
        port->Open();
      else
        port->Close();
      callbackDone.Set();
    };
    Requests::Request* r = PendingRequests.Register(-1, -1, &h, 5);
    ASSERT_EQ(port->Open(), 0);
    port->SendCommandEx(5, 0x10, 0);
    ASSERT_TRUE(inside.Wait(5000));
    std::thread host([&] {
      port->Close();
      hostDone.Set();
    });
    bool both = callbackDone.Wait(10000) && hostDone.Wait(10000);
    if (!both) {
      ADD_FAILURE() << "deadlock: the two closes wait for each other";
      _exit(1);  // the threads cannot be got back
    }
    host.join();
    PendingRequests.Remove(r);
    port->Close();
    delete port;
  }
}

}  // namespace
