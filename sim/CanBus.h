#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/CANPacket.h"

// A virtual CAN bus. In-process participants (simulated drives, a gateway's
// relay) attach as Nodes; the stand-in adapter library's channels connect
// as clients over a Unix-domain SOCK_SEQPACKET socket and exchange 16-byte
// frame records (see adapters/slmcp/slmcp.h for the control records).
// Every frame put on the bus reaches every participant but its sender.
//
// Threads and locks: the serve thread accepts clients and reads their
// records; the delivery thread takes frames from the queue (queueMutex_) and
// hands them to nodes while holding deliverMutex_ (re-entrant, so a node may
// transmit or detach from inside OnFrame); clients_ and the host log are
// under stateMutex_. Lock order: deliverMutex_, then stateMutex_;
// queueMutex_ is taken alone.
class CanBus {
 public:
  class Node {
   public:
    virtual ~Node() = default;
    // Runs on the bus's delivery thread.
    virtual void OnFrame(CanBus& bus, const CANPacket& frame) = 0;
  };

  // socketPath empty: an in-process bus only (behind a gateway drive).
  explicit CanBus(std::string socketPath = std::string());
  ~CanBus();
  CanBus(const CanBus&) = delete;
  CanBus& operator=(const CanBus&) = delete;

  bool Start();
  void Stop();

  void Attach(Node* node);
  // When Detach returns the node gets no further frame.
  void Detach(Node* node);

  // Puts a frame on the bus; sender (null: a client) does not get it back.
  void Transmit(const CANPacket& frame, Node* sender);

  // The adapter's latest rate code and how many rate records arrived.
  int RateCode();
  int RateRecords();
  // Frames the library sent (from clients and from a gateway), in order.
  std::vector<CANPacket> HostFrames();
  void ClearHostFrames();
  bool WaitHostFrames(size_t n, int timeoutMs);
  int Clients();
  bool WaitClients(int n, int timeoutMs);
  const std::string& Path() const { return path_; }

  // A frame put on the bus by the library side (from a gateway's relay):
  // logged as a host frame, then delivered like Transmit.
  void TransmitFromHost(const CANPacket& frame, Node* sender);

 private:
  struct Item {
    CANPacket frame;
    Node* sender;
    int clientFd;  // -1 unless a client sent it
  };
  void Serve();
  void Deliver();
  void Enqueue(const Item& item);

  std::string path_;
  int listenFd_ = -1;
  int wake_[2] = {-1, -1};
  std::thread serveThread_;
  std::thread deliverThread_;
  std::atomic<bool> stop_{false};
  bool started_ = false;

  std::mutex queueMutex_;
  std::condition_variable queueCv_;
  std::deque<Item> queue_;

  std::recursive_mutex deliverMutex_;
  std::vector<Node*> nodes_;

  std::mutex stateMutex_;
  std::condition_variable stateCv_;
  std::vector<int> clients_;
  std::vector<CANPacket> hostFrames_;
  int rateCode_ = -1;
  int rateRecords_ = 0;
};
