/*
 * Records every Port operation in ops_ under mutex_, runs the optional responder outside that
 * lock, and queues the replies it produces through Deliver into pending_. A delivery thread
 * started by the constructor pops one reply at a time and calls DispatchReply with dispatchSlot
 * outside the lock, keeping busy_ set meanwhile. WaitForOps and WaitDelivered sleep on the same
 * condition variable the recording and delivery steps notify. FakeDrive supplies a responder that
 * answers reads from an address list and stores writes.
 */
#include "tests/support/TestPort.h"

#include <chrono>
#include <cstring>

#include "core/DriveCommand.h"
#include "core/RequestRegistry.h"

TestPort::TestPort(int slot_, const char* portName) : dispatchSlot(slot_) {
  slot = slot_;
  SetName(portName);
  thread_ = std::thread([this] { Run(); });
}

TestPort::~TestPort() {
  {
    std::lock_guard<std::mutex> g(mutex_);
    // Set under mutex_ so Run cannot test the predicate and then miss the wake-up; replies still
    // queued are dropped, not dispatched.
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void TestPort::Run() {
  std::unique_lock<std::mutex> l(mutex_);
  for (;;) {
    // Only queued_ is read while the lock is released, which is why it is atomic.
    if (spin && pending_.empty() && !stop_) {
      // Poll a while before sleeping, as a busy receive thread would.
      l.unlock();
      for (int i = 0; i < 20000 && queued_.load() == 0; i++) std::this_thread::yield();
      l.lock();
    }
    cv_.wait(l, [this] { return stop_ || !pending_.empty(); });
    if (stop_) return;
    Datagram d = pending_.front();
    pending_.pop_front();
    queued_--;
    // Set before the lock is released so WaitDelivered never sees an empty queue while a reply is
    // still being dispatched.
    busy_ = true;
    int s = dispatchSlot;
    l.unlock();
    // Called without mutex_, so DispatchReply may take the registry's lock or call back into this
    // port.
    DispatchReply(s, d, this);
    l.lock();
    busy_ = false;
    // Wakes WaitDelivered once busy_ is clear.
    cv_.notify_all();
  }
}

// The responder is copied under the lock and called outside it, so it may call Deliver without
// deadlocking. Every recorded operation returns sendResult.
int TestPort::Record(Op op) {
  Responder r;
  {
    std::lock_guard<std::mutex> g(mutex_);
    ops_.push_back(op);
    r = responder_;
  }
  cv_.notify_all();
  if (r) {
    std::vector<Datagram> replies;
    r(op, replies);
    for (auto& d : replies) Deliver(d);
  }
  return sendResult;
}

int TestPort::Open() {
  Record({"Open"});
  return openResult;
}
int TestPort::Close() {
  Record({"Close"});
  return closeResult;
}
int TestPort::Write(const char*, int len) {
  Record({"Write", 0, 0, len});
  // Reports the whole length written, whatever sendResult holds.
  return len;
}
int TestPort::BuildCommand(uint8_t*, int, int, int, bool) { return -704; }
int TestPort::SendCommand(int cmd) { return Record({"SendCommand", cmd}); }
int TestPort::WriteShort(int address, int value, bool noSave) {
  return Record({"WriteShort", noSave ? 0x13 : 7, address, value, noSave});
}
int TestPort::WriteLong(int address, int value, bool noSave) {
  return Record({"WriteLong", noSave ? 0x13 : 7, address, value, noSave});
}
int TestPort::SendCommandEx(int cmd, int address, int value) {
  return Record({"SendCommandEx", cmd, address, value});
}
void TestPort::GetName(char* out) { strcpy(out, name); }

void TestPort::Deliver(const Datagram& d) {
  {
    std::lock_guard<std::mutex> g(mutex_);
    pending_.push_back(d);
    queued_++;
  }
  cv_.notify_all();
}

Datagram TestPort::Value(int address, int value) { return Reply(DriveCommand::Value, address, value); }

Datagram TestPort::Reply(int type, int address, int value) {
  Datagram d;
  d.type = type;
  d.address = address;
  d.value = value;
  return d;
}

// Returns a copy, so callers can iterate while other threads keep recording.
std::vector<TestPort::Op> TestPort::Ops() {
  std::lock_guard<std::mutex> g(mutex_);
  return ops_;
}

std::vector<TestPort::Op> TestPort::OpsNamed(const std::string& op) {
  std::vector<Op> out;
  for (auto& o : Ops())
    if (o.op == op) out.push_back(o);
  return out;
}

void TestPort::ClearOps() {
  std::lock_guard<std::mutex> g(mutex_);
  ops_.clear();
}

bool TestPort::WaitForOps(size_t n, int timeoutMs) {
  std::unique_lock<std::mutex> l(mutex_);
  // Counts operations since the last ClearOps; false on timeout.
  return cv_.wait_for(l, std::chrono::milliseconds(timeoutMs), [&] { return ops_.size() >= n; });
}

bool TestPort::WaitDelivered(int timeoutMs) {
  std::unique_lock<std::mutex> l(mutex_);
  return cv_.wait_for(l, std::chrono::milliseconds(timeoutMs), [&] { return pending_.empty() && !busy_; });
}

void TestPort::SetResponder(Responder r) {
  std::lock_guard<std::mutex> g(mutex_);
  responder_ = std::move(r);
}

int FakeDrive::Get(int address) {
  std::lock_guard<std::mutex> g(mutex);
  // Linear search; an address never set reads as 0.
  for (auto& v : values)
    if (v.first == address) return v.second;
  return 0;
}

void FakeDrive::Set(int address, int raw) {
  std::lock_guard<std::mutex> g(mutex);
  // Updates the first match or appends, so each address appears once.
  for (auto& v : values)
    if (v.first == address) {
      v.second = raw;
      return;
    }
  values.push_back({address, raw});
}

TestPort::Responder FakeDrive::Responder() {
  // Captures this: the FakeDrive must outlive every use of the returned responder. While silent,
  // reads get no reply and writes are not stored.
  return [this](const TestPort::Op& op, std::vector<Datagram>& out) {
    if (silent) return;
    if (op.op == "SendCommandEx" && op.cmd == DriveCommand::Read)
      out.push_back(TestPort::Value(op.address, Get(op.address)));
    else if (op.op == "WriteShort" || op.op == "WriteLong")
      Set(op.address, op.value);
  };
}
