#include "ethercat/RequestConsumer.h"

#include "ethercat/DispatcherEtherCAT.h"

RequestConsumer::RequestConsumer(DispatcherEtherCAT* m) : master(m) {}

RequestConsumer::~RequestConsumer() = default;

void RequestConsumer::Finish() {
  master->ClearConsumer();
  event.Set();
}

bool RequestConsumer::SendAndWait(int waitMs) {
  timedOut = false;
  master->SetConsumer(this);
  master->SendDatagram(datagram);
  bool answered = master->WaitAnswer(event, waitMs);
  // Taking the master's lock also waits out a callback that set the event
  // but is still running (a waiter that spun sees the event at once): the
  // object may be destroyed once this returns. After a time-out, nobody may
  // call into it any more; an answer that came in between still counts.
  master->ClearConsumerIf(this);
  if (answered || event.Wait(0)) return true;
  timedOut = true;
  error = 1;
  return false;
}

void RequestConsumer::Run() {
  DispatcherEtherCAT::TurnGuard turn(*master);
  error = 0;
  event.Reset();
  SendAndWait(WaitMs);
}
