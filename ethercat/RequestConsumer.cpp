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
  if (event.Wait(waitMs)) return true;
  // Nobody may call into this object once it gave up; an answer that came
  // in between still counts.
  master->ClearConsumerIf(this);
  if (event.Wait(0)) return true;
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
