#pragma once
#include <atomic>
#include <cstdint>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include "VexoTransServer.hh"
#include "platform/Thread.h"
#include "core/CANPacket.h"
#include "core/HandedReplies.h"
#include "core/DirectReplyChannel.h"
#include "core/ReadingRole.h"
#include "core/VDispatcherCAN.h"

class RemoteCAN;
// The receive thread of a remote channel: polls the server's Read while the
// channel is active and hands drive replies to the request registry.
void RemoteCANReadThread(RemoteCAN* self);

// One CAN channel of the remote transport server. Records on this channel
// carry the plain 11-bit identifier, not the adapter identifier word.
//
// Threads and locks: Send/SendRaw/Open/Close run on host threads and the
// scan's thread. Read runs on whoever polls: the receive thread, or a host
// thread in SendAndWaitReply that has taken the polling over while the
// receive thread was idle (role_, a ReadingRole: never both at once; the
// poller owns frames_). Such a host thread polls back to back for the
// reply window after its send, takes its own reply, and hands whatever else
// matched when it came (handed_) to the receive thread, which is woken and
// delivers it while the host still polls. A poll that returns after Close dispatches nothing:
// its frames are held (held_) until the channel is opened again, so nothing
// answered after Close reaches a handler while the channel is closed (the
// poller owns held_ too). The channel reference is used by several threads
// at once without a lock (the ORB allows it); active, stop and the reply
// window are atomics; waitMutex_ guards only the pauses (a send wakes a
// pausing thread: its answer is due, unless the sender polls itself).
// role_'s lock and waitMutex_ are taken alone; the pollers take the
// request registry's lock inside the reply dispatch. Retire (the owner's
// thread, no lock held) stops the thread with the stop flag and a wake-up,
// joins it, then releases the reference: a call under way ends within the
// ORB's call time-out.
class RemoteCAN final : public VDispatcherCAN, public DirectReplyChannel {
 public:
  static constexpr int ReadRoom = 1024;      // records offered per poll
  static constexpr int InactiveCheckMs = 50;  // pause per check while inactive
  static constexpr int FailedReadPauseMs = 100;  // pause after a failed Read
  // After a send the answer is due soon: for this long the thread polls
  // without its 1 ms pause (each poll is a blocking remote call, no spin).
  static constexpr int ReplyWindowUs = 2000;

  // Keeps its own duplicate of channel and starts polling at once.
  RemoteCAN(int index, VexoTransServer::Channel_ptr channel);
  ~RemoteCAN();
  RemoteCAN(const RemoteCAN&) = delete;
  RemoteCAN& operator=(const RemoteCAN&) = delete;

  int Send(int node, const uint8_t* data, int len) override;
  int Read(CANPacket* out, int* count) override;
  int SendRaw(int function, int node, const uint8_t* data, int len) override;
  void SetBitRate(int) override {}
  void GetName(char* out) override;
  void Open() override;
  void Close() override;
  void ModifyPriority() override {}
  void Reserved() override {}
  void GetDescription(char* out) override;
  // The calling host thread polls for its own reply while the receive
  // thread is idle, for at most the reply window after its send; then (or
  // when the receive thread is polling) it waits for the hand-over.
  bool SendAndWaitReply(Requests::Request* r, const std::function<bool()>& send, int timeoutMs) override;
  // true while a host thread polls in SendAndWaitReply (diagnostics).
  bool HostPolling() { return role_.HostReading(); }
  // true while the receive thread polls back to back for a due answer
  // (diagnostics).
  bool ReplyDue() const;

  // Tells the receive thread to end (returns at once).
  void RequestStop();
  // Stops the receive thread and releases the reference; idempotent.
  void Retire();

  int Index() const { return index_; }
  bool Active() const { return active_.load(); }
  // Failed Read calls so far (a server gone must not make the thread spin).
  long FailedReads() const { return failedReads_.load(); }

  // Copies at most room messages into out, in order; a message announcing
  // more than 8 data bytes is no CAN frame and is skipped. The other fields
  // of a record stay. Gives the number copied.
  static int CopyMessages(const VexoTransServer::CANMessageList& in, CANPacket* out, int room);
  // The reply steps for one record read from channel: function and source
  // node from the plain identifier, functions 13 and 14 dispatched.
  static bool ReceiveFrame(VDispatcherCAN* channel, const CANPacket& frame);

 private:
  friend void RemoteCANReadThread(RemoteCAN* self);
  int Write(int id, const uint8_t* data, int len);
  // Waits up to ms, or until Retire wakes it; false once stopping.
  bool Pause(int ms);
  // The 1 ms pause after a poll of at most one frame, skipped while a
  // reply is due.
  void IdlePause();
  // One poll by the role's holder, its frames dispatched (frames held at
  // a Close first): how many were dispatched, or -1 when the Read failed.
  int PollOnce();
  // What a host thread matched for others while it polled, in order
  // (receive thread).
  void DeliverHanded();

  Thread thread_;
  const int index_;
  VexoTransServer::Channel_var channel_;
  std::atomic<bool> active_{true};
  std::atomic<bool> stop_{false};
  std::atomic<long> failedReads_{0};
  std::atomic<int64_t> replyDueUntilUs_{0};
  std::mutex waitMutex_;
  std::condition_variable waitCv_;
  ReadingRole role_;
  // Woken in its wait for the channel, or else in its pause.
  HandedReplies handed_{[this] {
    if (!role_.NotifyHandOver()) waitCv_.notify_all();
  }};
  std::vector<CANPacket> frames_ = std::vector<CANPacket>(ReadRoom);  // the poller's
  int held_ = 0;  // the poller's: frames_ read as the channel closed, for its next Open
};
