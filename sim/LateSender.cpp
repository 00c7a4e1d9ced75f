/*
 * Queue appends replies to a deque and starts the send thread the first time something is queued.
 * Loop waits out the front reply's lateMs, sends it with the lock released and only then pops it.
 * Stop joins the thread and clears the queue, leaving the object ready for Queue again.
 */
#include "sim/LateSender.h"

#include <chrono>

namespace sim {

LateSender::LateSender(Send send) : send_(std::move(send)) {}

LateSender::~LateSender() { Stop(); }

bool LateSender::Queue(const Reply& r) {
  std::lock_guard<std::mutex> g(mutex_);
  if (stop_) return true;
  // Once anything waits, even an on-time reply is queued so that it cannot overtake the waiting
  // ones.
  if (queue_.empty() && r.lateMs <= 0) return false;
  queue_.push_back(r);
  if (!thread_.joinable()) thread_ = std::thread([this] { Loop(); });
  cv_.notify_all();
  return true;
}

void LateSender::Stop() {
  std::thread t;
  {
    std::lock_guard<std::mutex> g(mutex_);
    stop_ = true;
    // The thread is moved out under the lock and joined outside it, because Loop needs the mutex
    // to see stop_.
    t = std::move(thread_);
  }
  cv_.notify_all();
  if (t.joinable()) t.join();
  std::lock_guard<std::mutex> g(mutex_);
  queue_.clear();
  // Clearing the flag lets a later Queue start a new thread.
  stop_ = false;
}

size_t LateSender::Waiting() {
  std::lock_guard<std::mutex> g(mutex_);
  return queue_.size();
}

void LateSender::Loop() {
  std::unique_lock<std::mutex> g(mutex_);
  while (!stop_) {
    if (queue_.empty()) {
      cv_.wait(g, [this] { return stop_ || !queue_.empty(); });
      continue;
    }
    if (queue_.front().lateMs > 0) {
      // With this predicate, true means Stop was called. A timeout returns false, so the reply is
      // due. A reply still waiting when Stop comes is dropped.
      if (cv_.wait_for(g, std::chrono::milliseconds(queue_.front().lateMs), [this] { return stop_; })) break;
      // Clearing lateMs keeps the reply from waiting again if the loop comes back to it, and the
      // send function sees it as due.
      queue_.front().lateMs = 0;
    }
    // Stays queued while it goes out: an answer that comes meanwhile queues
    // behind it instead of overtaking it.
    Reply r = queue_.front();
    g.unlock();
    send_(r);
    g.lock();
    queue_.pop_front();
  }
}

}  // namespace sim
