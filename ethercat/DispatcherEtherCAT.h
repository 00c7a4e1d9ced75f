#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/Datagram.h"
#include "ethercat/EtherCATDatagram.h"
#include "ethercat/WriteData.h"
#include "platform/Event.h"
#include "platform/FairRecursiveLock.h"
#include "core/ReadingRole.h"
#include "platform/ReceiverWait.h"
#include "platform/RecursiveLock.h"
#include "platform/Thread.h"

class ParamTable;
class PortEtherCAT;
class ReadHandler;
class RequestConsumer;
class WriteHandler;
typedef struct pcap pcap_t;

// The EtherCAT master of one capture adapter: sends one datagram per raw
// frame, hands every returning datagram to the one waiting transaction (the
// consumer slot), and runs the mailbox thread that carries the drive
// commands and report polls of its slaves.
//
// Threads:
// - the receive thread runs the capture loop and ProcessFrame, calling the
//   current consumer with lock_ held, except while a transaction's sender
//   reads its own answer in WaitAnswer (the reading role, role_): one thread
//   at a time calls into the capture handle;
// - the mailbox thread (Run) sends queued commands and polls open slaves;
// - host threads queue commands (QueueMailbox), run a firmware upload, and
//   the scan's thread counts and brings up slaves while the mailbox thread
//   is stopped.
// Locks, in order: turn_ (recursive; held by a thread for a whole
// transaction or mailbox exchange, so two threads' transactions never share
// the consumer slot; handed over in arrival order, so the mailbox thread's
// polls cannot starve a host's upload), then lock_ (recursive; around the consumer slot, the
// consumer callbacks and the queue; never held while a transaction waits).
// The request registry's lock is taken by the mailbox thread only while it
// holds neither. slaves_ is changed only by the scan while the mailbox
// thread is stopped.
class DispatcherEtherCAT {
 public:
  // Opens the adapter (null or empty name: no adapter, for tests) and starts
  // the receive thread when it opened.
  explicit DispatcherEtherCAT(const char* adapterName);
  // Retires the master and releases its slaves' ports: only once no device
  // holds one of them any more.
  ~DispatcherEtherCAT();
  DispatcherEtherCAT(const DispatcherEtherCAT&) = delete;
  DispatcherEtherCAT& operator=(const DispatcherEtherCAT&) = delete;

  void SendDatagram(EtherCATDatagram& d);
  // Waits at most waitMs for event, the answer of the datagram the caller
  // just sent: reads the capture on the calling thread while the receive
  // thread is idle, so the answer needs no hand-over from it.
  bool WaitAnswer(Event& event, int waitMs);
  // How long WaitAnswer reads without sleeping first: about one datagram's
  // round trip on a quiet segment. Waking from the descriptor wait costs
  // 10 to 100 us on these VMs, up to ten times the round trip, and a mailbox
  // exchange is seven to nine datagrams in a row (measured in
  // bench_ethercat); the spin ends with the answer, so it costs at most the
  // round trip's CPU.
  static constexpr int64_t AnswerSpinMicros = 50;
  void SetConsumer(RequestConsumer* c);
  void ClearConsumer();
  // Empties the slot when it still holds c (a transaction giving up).
  void ClearConsumerIf(RequestConsumer* c);
  void Lock() { lock_.Lock(); }
  void Unlock() { lock_.Unlock(); }
  // One received frame, captured bytes of it.
  void ProcessFrame(const uint8_t* bytes, size_t captured);
  // The capture callback's test: frames of other EtherTypes and the
  // master's own frames are ignored.
  void OnCapturedFrame(const uint8_t* bytes, size_t captured);
  // Frames of other EtherTypes that reached the capture (the kernel's
  // filter keeps them out where it can be set).
  long OtherFramesSeen() const { return otherFrames_.load(); }

  // Mailbox side.
  void QueueMailbox(const WriteData& record);
  void StartThread();
  // Stops the mailbox thread cooperatively and waits for it (its
  // transactions are bounded, so the wait ends).
  void StopThread();
  // Wakes a mailbox thread that waits for work (a port was opened).
  void Wake() { work_.Set(); }
  void Run();
  static std::vector<Datagram> ParseReport(const uint8_t* message, uint16_t length, ParamTable* table);

  // Slaves of the last scan, in station order.
  void AddSlave(PortEtherCAT* port) { slaves_.push_back(port); }
  // Gives back the list's reference on every slave and empties the list.
  void ReleaseSlaves();
  const std::vector<PortEtherCAT*>& Slaves() const { return slaves_; }

  // Ends everything the master runs: mailbox thread stopped, capture loop
  // broken, receive thread joined, handle closed. Sends nothing afterwards.
  void Retire();

  bool AdapterOpen() const { return handle_.load() != nullptr; }
  const std::string& AdapterName() const { return adapterName_; }
  bool MailboxThreadRunning() const { return running_.load(); }

  // Tests and benchmarks: frames go here instead of the adapter.
  void SetFrameSink(std::function<void(const uint8_t*, int)> sink) { sink_ = std::move(sink); }

  class TurnGuard {
   public:
    explicit TurnGuard(DispatcherEtherCAT& m) : m_(m) { m_.turn_.Lock(); }
    ~TurnGuard() { m_.turn_.Unlock(); }
    TurnGuard(const TurnGuard&) = delete;
    TurnGuard& operator=(const TurnGuard&) = delete;

   private:
    DispatcherEtherCAT& m_;
  };

 private:
  void ReceiveLoop();
  // One report poll of every open slave; false when none was open.
  bool PollOpenSlaves();

  RequestConsumer* consumer_ = nullptr;
  RecursiveLock lock_;
  FairRecursiveLock turn_;
  std::atomic<bool> running_{false};
  Thread mailboxThread_;
  std::atomic<pcap_t*> handle_{nullptr};
  std::atomic<bool> stopReceive_{false};
  std::atomic<long> otherFrames_{0};
  // Who reads the capture: the receive thread, or a transaction's sender
  // waiting for its answer.
  ReadingRole role_;
  ReceiverWait waits_;
  bool waitsAttached_ = false;  // set before the receive thread starts
  Thread receiveThread_;
  WriteHandler* writeHandler_;
  ReadHandler* readHandler_;
  std::deque<WriteData> queue_;  // newest at the front
  std::vector<PortEtherCAT*> slaves_;
  Event work_;
  std::string adapterName_;
  std::function<void(const uint8_t*, int)> sink_;
};
