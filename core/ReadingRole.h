#pragma once
#include <atomic>
#include <condition_variable>
#include <mutex>

// Who reads a link's line: its receive thread or, while it waits for its
// reply, one host thread (see DirectRead). Never both at once; the one that
// reads owns the link's decode state.
//
// Threads: host threads call TakeForHost/GiveBack, the receive thread
// TakeForReceiver/ReleaseReceiver, a closer Stop. lock_ guards role_,
// receiverWaiting_ and stopped_; it is taken alone.
class ReadingRole {
 public:
  // true when the calling host thread now reads: nobody read and the link
  // is not stopping. Never waits.
  bool TakeForHost();
  void GiveBack();
  // Waits while a host thread reads (bounded by that read's time-out);
  // false once stopped.
  bool TakeForReceiver();
  void ReleaseReceiver();
  // Makes every later take fail and wakes a waiting receive thread.
  void Stop();
  bool HostReading();
  // Counts the host's turns: a receive thread that waited for input may
  // find it taken by a host thread meanwhile.
  unsigned HostTurns() const { return hostTurns_.load(); }

 private:
  enum Role { Nobody, Receiver, Host };
  std::mutex lock_;
  std::condition_variable free_;
  Role role_ = Nobody;
  bool receiverWaiting_ = false;
  bool stopped_ = false;
  std::atomic<unsigned> hostTurns_{0};
};
