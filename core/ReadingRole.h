#pragma once
#include <atomic>
#include <condition_variable>
#include <mutex>

// Who reads a link's line: its receive thread or, while it waits for its
// reply, one host thread (see DirectRead). Never both at once; the one that
// reads owns the link's decode state.
//
// While a host thread reads, the receive thread still delivers what that
// thread hands over to it (HandedReplies): WaitTurn returns for each
// hand-over, without taking the line.
//
// Threads: host threads call TakeForHost/GiveBack and, while they read,
// NotifyHandOver; the receive thread TakeForReceiver or WaitTurn, and
// ReleaseReceiver; a closer Stop. lock_ guards role_, receiverWaiting_,
// handOver_ and stopped_; it is taken alone.
class ReadingRole {
 public:
  // true when the calling host thread now reads: nobody read and the link
  // is not stopping. Never waits.
  bool TakeForHost();
  void GiveBack();
  // Waits while a host thread reads (bounded by that read's time-out);
  // false once stopped.
  bool TakeForReceiver();
  // The same, but also returns (HandOver, the line not taken) when a
  // hand-over was notified since the last return.
  enum Turn { Taken, HandOver, Stopped };
  Turn WaitTurn();
  // A hand-over waits for the receive thread: true when it waited in
  // WaitTurn and is woken by this; false when it must be woken otherwise
  // (it may be waiting for input: WaitTurn returns at once the next time).
  bool NotifyHandOver();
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
  bool handOver_ = false;
  bool stopped_ = false;
  std::atomic<unsigned> hostTurns_{0};
};
