#pragma once
// Sends a drive's late answers (Reply::lateMs) in order without holding up
// the thread that serves the drive: a late reply waits here its time, and
// every answer the drive gives after it queues behind it, so the drive still
// answers in order while its line or bus carries everything else (streams,
// a gateway's relayed frames, other drives).
//
// Threads and locks: Queue runs on the thread that answers commands; the
// send thread (started with the first queued reply, ended by Stop) calls the
// send function with no lock held, lateMs cleared. mutex_ guards the queue
// and the stop flag.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "sim/DriveModel.h"

namespace sim {

class LateSender {
 public:
  using Send = std::function<void(const Reply&)>;
  explicit LateSender(Send send);
  ~LateSender();
  LateSender(const LateSender&) = delete;
  LateSender& operator=(const LateSender&) = delete;

  // Takes r when it is late or answers wait before it (true); false: the
  // caller sends r now. While stopped everything is taken and dropped.
  bool Queue(const Reply& r);
  // Drops what waits and ends the send thread; Queue starts it again.
  void Stop();
  size_t Waiting();

 private:
  void Loop();

  Send send_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Reply> queue_;  // the front one stays until it has gone out
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace sim
