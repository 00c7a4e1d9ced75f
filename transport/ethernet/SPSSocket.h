#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/Thread.h"
#include "transport/ethernet/TransparentCodec.h"

class SPSDataConsumer;
namespace Requests {
class Request;
}

// One TCP client connection to one drive, shared by reference count between
// the discovery's address lists and the PortEthernet that uses it. Its
// receive thread cuts the byte stream into messages and hands each to the
// consumer.
//
// Threads and locks:
// - Connect runs on a port's connect thread, Send on host threads (under
//   the port's write lock), Close on host threads, the scan's thread or a
//   port's Open; the receive thread runs OnData of the consumer.
// - lock_ guards conn_, connecting_, generation_ and the hand-over of the
//   receive thread. It is never held while connecting, receiving or joining.
// - Each receive thread owns a reference to the connection it was started
//   for and receives only on that; the connection's descriptor is closed
//   when the socket and that thread have both let go of it, so the number
//   is never reused under a thread that still receives.
// - Close shuts the connection down and joins its receive thread, so a new
//   Connect never runs beside an old thread; each connection decodes with a
//   codec of its own, so a fresh stream always starts outside a frame. A Close made on the receive thread itself (from
//   inside a delivery) cannot join: the connection is marked ended, and that
//   thread delivers nothing more and leaves the codec alone once the
//   delivery returns. That thread then owns what it still uses (its
//   connection with its own decoder, and Receiver: consumer and counters),
//   never the socket, so the socket may be deleted meanwhile
//   without waiting; the thread itself is joined later (an orphan, see
//   Thread).
// - threadLock_ guards thread_ only while it is swapped; a thread is joined
//   with no lock held, so two threads closing one socket (one of them its
//   receive thread, from a delivery) never wait for each other.
// - Close also cancels a Connect in progress: a connection that comes up
//   after a Close is closed again at once (see Generation).
// - A host thread in SendAndWaitReply (or WaitReply) takes the receiving
//   over while the receive thread is idle (the connection's ReadingRole;
//   before it sends, so that its reply cannot wake the receive thread
//   first): it decodes, each reply is matched as it comes (one that matches
//   nothing is dropped), it takes its own reply, and what matched others
//   goes at once to the receive thread (the connection's HandedReplies),
//   which is woken, delivers it and waits again without receiving; handlers
//   and callbacks for others never run on the host thread. The receive
//   thread's wait is disarmed meanwhile, so it is not woken for the host's
//   own reply.
// - refCount, connected and consumer are atomic.
class SPSSocket {
 public:
  SPSSocket();
  // Closes the connection and joins its receive thread; a thread that
  // closed its own link is not waited for (it uses nothing of the socket).
  virtual ~SPSSocket();
  SPSSocket(const SPSSocket&) = delete;
  SPSSocket& operator=(const SPSSocket&) = delete;

  void AddRef() { refCount++; }
  // true when no reference is left (the caller deletes the socket); a count
  // already at 0 stays 0.
  bool Release();
  void SetConsumer(SPSDataConsumer* c) { receiver_->consumer.store(c); }
  SPSDataConsumer* Consumer() const { return receiver_->consumer.load(); }
  bool IsConnected() const { return connected.load() != 0; }

  // 0 or -1. Ends an earlier connection first.
  int Connect(const char* ipText, int port);
  // The same, cancelled (-1, nothing left open) when Close has run since
  // Generation returned expectedGeneration.
  int Connect(const char* ipText, int port, unsigned expectedGeneration);
  // 1 sent, 0 not connected, -1 failed.
  int Send(const char* data, int len, int flags);
  int Close();
  unsigned Generation();
  // Receive threads started so far (for tests and diagnostics).
  int ThreadsStarted() const { return threadsStarted_.load(); }
  // true while a receive thread is running.
  bool ReceiveThreadRunning() const { return receiver_->receiving.load() > 0; }
  // true on this socket's receive thread (inside a delivery).
  bool OnReceiveThread() const;
  // Waits at most timeoutMs for the reply to r, receiving on the calling
  // host thread while the receive thread is idle (see DirectRead).
  bool WaitReply(Requests::Request* r, int timeoutMs);
  // send(), having taken the receiving over first (see Port).
  bool SendAndWaitReply(Requests::Request* r, const std::function<bool()>& send, int timeoutMs);
  // true while a host thread receives in WaitReply (diagnostics).
  bool HostReceiving();

  // The receive loop's decode step fed from a byte source instead of the
  // connection (for fuzzing the real path): read(context, dest, room) stores
  // at most room bytes and returns how many; 0 or less ends the feed. Every
  // message is delivered to the consumer as the receive thread delivers it.
  // Runs on the caller's thread, never beside a connection's receive thread.
  using ByteSource = int (*)(void* context, uint8_t* dest, int room);
  void ReceiveFrom(ByteSource read, void* context);

  std::atomic<int> refCount{0};

 private:
  std::atomic<uint8_t> connected{0};
  struct Connection;
  // What the receive threads use of the socket; shared with them.
  struct Receiver {
    int index = 0;
    std::atomic<SPSDataConsumer*> consumer{nullptr};
    std::atomic<int> receiving{0};
  };
  TransparentCodec codec;  // its encoding half, for Send under lock_
  static void DeliverChunk(Receiver& rx, TransparentCodec& decoder, const std::atomic<bool>& ended,
                           const uint8_t* buff, int got);
  static void ReceiveLoop(std::shared_ptr<Receiver> rx, std::shared_ptr<Connection> conn);
  // Shuts the current connection down and joins its thread (no lock held).
  void EndConnection();
  std::shared_ptr<Receiver> receiver_ = std::make_shared<Receiver>();

  std::mutex lock_;
  std::shared_ptr<Connection> conn_;
  std::shared_ptr<Connection> connecting_;  // a Connect in progress
  unsigned generation_ = 0;
  std::unique_ptr<Thread> thread_;
  // Threads of connections a later Connect ended; joined with the next.
  std::vector<std::unique_ptr<Thread>> retired_;
  std::mutex threadLock_;  // guards thread_ and retired_ while they change hands
  std::atomic<int> threadsStarted_{0};
};
