#pragma once
#include <atomic>

#include "platform/DatagramSocket.h"
#include "platform/Event.h"
#include "platform/Thread.h"
#include "transport/ethernet/AddressList.h"
#include "transport/ethernet/TransparentCodec.h"

// The UDP discovery of Ethernet drives: one identify request (01 10 10 03)
// to port 50024 at the directed broadcast address of every IPv4 network of
// the host; the answers arrive on port 50025 and fill list, one record per
// address. One cycle lasts 1000 ms, after which the callback gets the count.
//
// Threads and locks: the owner's thread runs the constructor,
// StartDiscovery, SendBroadcastRequest, CopyAddresses and the destructor.
// The receive thread is the only writer of list (AddressList has its own
// lock); the timer thread reads its count, calls the callback and clears
// busy. busy and callback are atomic. codec: the receive thread uses only
// its decoding half, SendBroadcastRequest only its encoding half. The
// destructor wakes both threads and joins them before anything is freed.
class UDPSocket {
 public:
  using Callback = int (*)(int answerCount);
  static constexpr int RequestPort = 50024;
  static constexpr int AnswerPort = 50025;
  static constexpr int CycleMs = 1000;
  static constexpr int ReceiveBuffer = 256;

  UDPSocket();
  virtual ~UDPSocket();
  UDPSocket(const UDPSocket&) = delete;
  UDPSocket& operator=(const UDPSocket&) = delete;

  // -1 while a cycle runs (nothing done) or when a request could not be
  // sent; else 0.
  int StartDiscovery(Callback cb);
  int SendBroadcastRequest();
  AddressList CopyAddresses() const { return AddressList(list); }
  // One received datagram (at most 256 bytes of it): the first message the
  // codec completes, when it is an identify answer of at least 6 bytes,
  // becomes *out. The codec's state carries over to the next datagram.
  static bool DecodeAnswer(TransparentCodec& codec, const uint8_t* datagram, int length, AddressRecord* out);
  bool Busy() const { return busy.load(); }
  // Answers of the current cycle so far.
  int AnswerCount() const { return list.GetCount(); }
  // true when the answer port is bound and its receive thread runs.
  bool Listening() const { return listening_; }

 private:
  AddressList list;
  std::atomic<Callback> callback{nullptr};
  std::atomic<uint8_t> busy{0};
  TransparentCodec codec;
  void ReceiveThread();
  void TimerThread();
  static void FormatError(char* out, int code);

  DatagramSocket answers_;  // bound to AnswerPort
  Thread receiveThread_;
  Thread timerThread_;
  Event stopTimer_{true, false};
  bool listening_ = false;
};

// The answer count of the last discovery cycle; written on the timer thread.
extern std::atomic<int> UDPAnswerCount;
// The callback the Ethernet scan passes: stores the count and returns it.
int SetUDPAnswerCount(int count);
