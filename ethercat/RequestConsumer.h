#pragma once
#include <cstdint>

#include "ethercat/EtherCATDatagram.h"
#include "platform/Event.h"

class DispatcherEtherCAT;

// One datagram transaction on a master: Run sends the datagram and waits for
// it to come back; the master's receive thread hands the answer to
// OnResponse (working counter not 0) or OnError (0).
//
// Threads and locks: Run runs on the sending thread and holds the master's
// turn for the whole exchange, so transactions of different threads on one
// master never share the consumer slot. OnResponse/OnError run on the
// receive thread with the master's lock held; they copy, clear the slot and
// set the event. The sender reads result fields only after the event.
// Every wait is bounded (WaitMs); a transaction that gives up empties the
// slot before it returns, and error tells the caller the exchange failed.
class RequestConsumer {
 public:
  // Longest wait for one datagram: a lost frame, not a stall of this
  // machine (up to ~125 ms), ends it.
  static constexpr int WaitMs = 200;

  explicit RequestConsumer(DispatcherEtherCAT* master);
  virtual ~RequestConsumer();
  RequestConsumer(const RequestConsumer&) = delete;
  RequestConsumer& operator=(const RequestConsumer&) = delete;

  virtual void OnResponse(uint16_t adp, const uint8_t* data, uint16_t len) = 0;
  virtual void OnError() = 0;
  virtual void Run();

  DispatcherEtherCAT* master;
  EtherCATDatagram datagram;
  Event event{true};
  uint8_t error = 0;
  // Set by Run when the datagram never came back within its bound.
  bool timedOut = false;

 protected:
  // Clears the slot, then wakes the sender (the end of every callback).
  void Finish();
  // Sends and waits at most waitMs; on time-out empties the slot. True when
  // the answer came.
  bool SendAndWait(int waitMs);
};
