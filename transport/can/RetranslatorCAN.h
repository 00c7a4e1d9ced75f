#pragma once
#include <atomic>

#include "core/RequestHandler.h"
#include "platform/RecursiveLock.h"
#include "platform/Thread.h"
#include "core/VDispatcherCAN.h"

class Port;
namespace Requests {
class Request;
}

// The CAN bus behind a gateway drive, tunnelled through the drive's own port
// (the carrier). Frames to nodes are encoded and written by the carrier;
// relayed frames (reply type 0x17) reach OnData through the request
// registry and wait in a buffer for the gateway's receive thread.
//
// Threads and locks: OnData runs on the carrier's receive thread (a
// delivery, outside the registry's lock) and takes lock_. The gateway's
// receive thread takes lock_ alone inside Read, never waits while holding
// it, and dispatches replies only after Read has returned. Send/SendRaw run
// on host threads and take no lock of the gateway. The destructor sets stop_
// under the registry's lock (where the match step of the thread's dispatch
// reads it: no later dispatch goes out), wakes Read, joins the thread (a
// delivery under way, then at most one wait step of Read) with no lock
// held, then withdraws the registration.
//
// A full buffer gives up its oldest frame for a new one. The references that
// node devices took on the carrier are given back at destruction, so a
// carrier that nobody else holds is deleted then.
class RetranslatorCAN : public VDispatcherCAN, public Requests::RequestHandler {
 public:
  static constexpr int Capacity = 5000;
  // Read sleeps on the registration's event, which OnData and the
  // destructor set: the bound is only a safety net, an idle gateway wakes
  // once a second and spins never.
  static constexpr int ReadWaitMs = 1000;

  // startThread false: no receive thread; whoever made the gateway takes
  // the frames with Read itself (tools and tests of the buffer).
  explicit RetranslatorCAN(Port* carrier, bool startThread = true);
  ~RetranslatorCAN() override;
  RetranslatorCAN(const RetranslatorCAN&) = delete;
  RetranslatorCAN& operator=(const RetranslatorCAN&) = delete;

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

  bool Accept(Port* source) override { return source == carrier_; }
  void OnData(int slot, int address, double value, const unsigned char* raw, int rawLength) override;

  Port* Carrier() const { return carrier_; }
  // A device placed on a node behind this gateway: the carrier takes one
  // more reference, which the gateway gives back when it is destroyed (the
  // scan retires the node devices before the gateways).
  void AddNodeReference();
  int Buffered();
  // Frames given up because the buffer was full.
  long Dropped();

 private:
  void ReadThread();
  // Caller holds lock_. Moves up to room oldest frames to out.
  int TakeLocked(CANPacket* out, int room);

  Thread thread_;
  Requests::Request* registration_ = nullptr;
  Port* carrier_;
  std::atomic<bool> stop_{false};
  RecursiveLock lock_;
  CANPacket buffer_[Capacity];
  int head_ = 0;  // oldest frame
  int count_ = 0;
  long dropped_ = 0;
  int nodeReferences_ = 0;  // scan thread only
};
