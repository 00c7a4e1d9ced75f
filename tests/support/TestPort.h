#pragma once
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/Datagram.h"
#include "core/Port.h"

// A Port that records every operation and delivers replies by calling
// DispatchReply from its own thread, as a link's receive thread does.
// A responder, when set, answers commands as a drive would.
//
// Threads: operations run on the callers' threads, and the responder with
// them, outside mutex_; the delivery thread calls DispatchReply outside
// mutex_. mutex_ guards ops_, pending_, busy_, stop_ and responder_; it is
// never held while the registry's lock is taken.
class TestPort : public Port {
 public:
  struct Op {
    std::string op;  // "Open", "SendCommand", "SendCommandEx", "WriteShort", ...
    int cmd = 0;
    int address = 0;
    int value = 0;
    bool noSave = false;
  };
  using Responder = std::function<void(const Op&, std::vector<Datagram>&)>;

  explicit TestPort(int slot = 0, const char* portName = "TEST0");
  ~TestPort() override;

  int Open() override;
  int Close() override;
  int Write(const char* data, int len) override;
  int BuildCommand(uint8_t* out, int cmd, int address, int value, bool is32) override;
  int SendCommand(int cmd) override;
  int WriteShort(int address, int value, bool noSave) override;
  int WriteLong(int address, int value, bool noSave) override;
  int SendCommandEx(int cmd, int address, int value) override;
  VDispatcherCAN* GetCANDispatcher() override { return nullptr; }
  void GetName(char* out) override;
  void RaisePriority() override { Record({"RaisePriority"}); }
  void LowerPriority() override { Record({"LowerPriority"}); }

  // Queues a reply for the delivery thread.
  void Deliver(const Datagram& d);
  static Datagram Value(int address, int value);
  static Datagram Reply(int type, int address, int value);

  std::vector<Op> Ops();
  std::vector<Op> OpsNamed(const std::string& op);
  void ClearOps();
  // Waits until at least n operations were recorded.
  bool WaitForOps(size_t n, int timeoutMs = 5000);
  // Waits until every queued reply was dispatched.
  bool WaitDelivered(int timeoutMs = 5000);

  void SetResponder(Responder r);
  int openResult = 0;
  int closeResult = 0;
  int sendResult = 0;
  int dispatchSlot;  // slot used for DispatchReply
  // The delivery thread polls before it sleeps (benchmarks).
  std::atomic<bool> spin{false};

 private:
  int Record(Op op);
  void Run();

  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Op> ops_;
  std::deque<Datagram> pending_;
  std::atomic<int> queued_{0};
  bool busy_ = false;
  bool stop_ = false;
  Responder responder_;
  std::thread thread_;
};

// A drive model for TestPort: answers reads (command 5) from a value map
// and records writes.
struct FakeDrive {
  std::mutex mutex;
  std::vector<std::pair<int, int>> values;  // address, raw value
  std::atomic<bool> silent{false};
  int Get(int address);
  void Set(int address, int raw);
  TestPort::Responder Responder();
};
