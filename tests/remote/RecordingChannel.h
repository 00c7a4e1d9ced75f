#pragma once
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "VexoTransServer.hh"

// A Channel servant in the test process: records every Write and hands out
// the messages queued by the test on the next Read; AnswerWrites makes it
// queue messages of its own after each Write, as a drive answers.
class RecordingChannel : public POA_VexoTransServer::Channel {
 public:
  VexoTransServer::CANMessageList* Read() override {
    std::unique_lock<std::mutex> g(mutex_);
    entered_++;
    cv_.notify_all();
    // Held by the test (bounded: a test that forgets never hangs the ORB).
    cv_.wait_for(g, std::chrono::seconds(10), [this] { return !holdReads_; });
    reads_++;
    auto* list = new VexoTransServer::CANMessageList;
    list->length(CORBA::ULong(queued_.size()));
    for (size_t i = 0; i < queued_.size(); i++) (*list)[CORBA::ULong(i)] = queued_[i];
    queued_.clear();
    cv_.notify_all();
    return list;
  }
  void Write(const VexoTransServer::CANMessage& msg) override {
    std::lock_guard<std::mutex> g(mutex_);
    written_.push_back(msg);
    queued_.insert(queued_.end(), answers_.begin(), answers_.end());
  }
  void AnswerWrites(std::vector<VexoTransServer::CANMessage> answers) {
    std::lock_guard<std::mutex> g(mutex_);
    answers_ = std::move(answers);
  }
  void Queue(const VexoTransServer::CANMessage& m) {
    std::lock_guard<std::mutex> g(mutex_);
    queued_.push_back(m);
  }
  size_t Queued() {
    std::lock_guard<std::mutex> g(mutex_);
    return queued_.size();
  }
  // Read calls wait (after counting as entered) until ReleaseReads.
  void HoldReads() {
    std::lock_guard<std::mutex> g(mutex_);
    holdReads_ = true;
  }
  void ReleaseReads() {
    std::lock_guard<std::mutex> g(mutex_);
    holdReads_ = false;
    cv_.notify_all();
  }
  // Waits until a Read call has come in, held or not.
  bool WaitEntered(long n, int timeoutMs = 5000) {
    std::unique_lock<std::mutex> g(mutex_);
    return cv_.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] { return entered_ >= n; });
  }
  long Entered() {
    std::lock_guard<std::mutex> g(mutex_);
    return entered_;
  }
  long Reads() {
    std::lock_guard<std::mutex> g(mutex_);
    return reads_;
  }
  // Waits until n more Read calls than `since` were served.
  bool WaitReads(long since, long n, int timeoutMs = 5000) {
    std::unique_lock<std::mutex> g(mutex_);
    return cv_.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] { return reads_ >= since + n; });
  }
  std::vector<VexoTransServer::CANMessage> Written() {
    std::lock_guard<std::mutex> g(mutex_);
    return written_;
  }
  void ClearWritten() {
    std::lock_guard<std::mutex> g(mutex_);
    written_.clear();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<VexoTransServer::CANMessage> queued_, written_, answers_;
  long reads_ = 0, entered_ = 0;
  bool holdReads_ = false;
};

// A message as a drive's reply: id of function 14 from node, bytes given.
inline VexoTransServer::CANMessage Message(int id, std::vector<uint8_t> data, int length = -1) {
  VexoTransServer::CANMessage m;
  memset(&m, 0, sizeof m);
  m.id = id;
  for (size_t i = 0; i < data.size() && i < 8; i++) m.data[i] = data[i];
  m.length = CORBA::Octet(length < 0 ? int(data.size()) : length);
  return m;
}
