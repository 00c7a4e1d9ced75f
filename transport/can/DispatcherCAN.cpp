#include "transport/can/DispatcherCAN.h"

#include <cstdio>
#include <cstring>

#include "core/RequestRegistry.h"
#include "platform/Clock.h"
#include "transport/can/CANId.h"
#include "transport/can/CANReply.h"
#include "vexo.h"

namespace {
std::atomic<bool> leftRunning{false};
}

bool DispatcherCAN::LeftRunning() { return leftRunning.load(); }

DispatcherCAN::DispatcherCAN(int channel) : channel_(channel) {
  const CANAdapter& a = CANAdapterEntries;
  if (!a.Open) return;
  CnHandle handle = a.Open(uint8_t(channel));
  rx_->handle = handle;
  if (!handle) return;
  a.RecieveDisable(handle);
  uint8_t info[64] = {};
  if (!a.Init(handle, info, 1)) return;
  if (!a.SetBaudRate(handle, 0)) return;
  if (!a.RecieveEnable(handle)) return;
  open = 1;
  rx_->open = true;
  rx_->receiving = true;
  std::shared_ptr<Shared> rx = rx_;
  if (!thread_.Start([rx, this] { ReadThread(rx, this); }, Thread::Normal)) rx_->receiving = false;
}

DispatcherCAN::~DispatcherCAN() {
  // Under the registry's lock: a dispatch under way ends first, and no
  // dispatch of this channel begins after.
  PendingRequests.Lock();
  rx_->stopping = true;
  PendingRequests.Unlock();
  const CANAdapter& a = CANAdapterEntries;
  {
    RecursiveLock::Guard g(lock_);
    if (rx_->handle && a.RecieveDisable) a.RecieveDisable(rx_->handle);
  }
  // With reception disabled the pending receive fails and the loop ends.
  if (!thread_.JoinWithin(StopLimitMs)) {
    // The adapter never ends its receive: the thread keeps its handle and
    // what it shares, the code it runs stays loaded.
    thread_.Abandon();
    leftRunning = true;
    printf("CAN channel %d: the adapter's receive did not end; its thread is left running\n", channel_);
    fflush(stdout);
    open = 0;
    return;
  }
  RecursiveLock::Guard g(lock_);
  if (rx_->handle && a.Close) a.Close(rx_->handle);
  rx_->handle = 0;
  rx_->open = false;
  open = 0;
}

int DispatcherCAN::Send(int node, const uint8_t* data, int len) {
  return SendRaw(kCANFunctionCommand, node, data, len);
}

int DispatcherCAN::SendRaw(int function, int node, const uint8_t* data, int len) {
  if (!open || rx_->stopping) return VEXO_ERR_TRANSPORT;
  if (len < 0 || len > 8 || (len > 0 && !data)) return VEXO_ERR_TRANSPORT;
  CANPacket f;
  memset(&f, 0, sizeof f);
  CANAddress addr{0, uint8_t(node), uint16_t(function)};
  f.id = EncodeCANId(addr);
  if (len > 0) memcpy(f.data, data, size_t(len));
  f.len = uint8_t(len);
  uint8_t result = 0;
  RecursiveLock::Guard g(lock_);
  int ok = CANAdapterEntries.SendPackets(rx_->handle, &f, 1, &result);
  return ok ? 0 : VEXO_ERR_TRANSPORT;
}

int DispatcherCAN::Read(CANPacket* out, int* count) { return ReadFrom(*rx_, out, count); }

int DispatcherCAN::ReadFrom(Shared& rx, CANPacket* out, int* count) {
  if (!rx.open || rx.stopping || !out || !count || *count <= 0) return VEXO_ERR_TRANSPORT;
  int n = *count;
  int ok = CANAdapterEntries.RecievePackets(rx.handle, out, &n);
  // A library that claims more frames than there was room for is not trusted.
  if (!ok || n <= 0 || n > *count) return VEXO_ERR_TRANSPORT;
  *count = n;
  return 0;
}

void DispatcherCAN::SetBitRate(int kbit) {
  if (!open || rx_->stopping) return;
  const CANAdapter& a = CANAdapterEntries;
  rx_->rateChanges++;
  rx_->rateEpoch++;
  a.RecieveDisable(rx_->handle);
  a.SetBaudRate(rx_->handle, RateCode(kbit));
  a.RecieveEnable(rx_->handle);
  // Counted again at the end: a receive that began after the first count
  // and failed on the disable must still see a change once this one is over.
  rx_->rateEpoch++;
  rx_->rateChanges--;
}

void DispatcherCAN::GetName(char* out) { snprintf(out, 32, "CAN:%d", channel_); }

void DispatcherCAN::GetDescription(char* out) { snprintf(out, 32, " Ruzuza %d", channel_); }

void DispatcherCAN::ReadThread(std::shared_ptr<Shared> rx, VDispatcherCAN* channel) {
  CANPacket frames[128];
  for (;;) {
    unsigned epoch = rx->rateEpoch.load();
    int n = 128;
    if (ReadFrom(*rx, frames, &n) != 0) {
      if (rx->stopping) break;
      if (rx->rateChanges.load() == 0 && rx->rateEpoch.load() == epoch) break;
      // Reception was switched off for a bit-rate change: wait until it is
      // back on, then receive again.
      while (rx->rateChanges.load() > 0 && !rx->stopping) Clock::SleepMs(1);
      continue;
    }
    for (int i = 0; i < n; i++) {
      if (frames[i].flags & kCANPacketDamaged) continue;
      // Nothing goes out once the channel is stopping (checked under the
      // registry's lock, where the destructor sets it).
      ReceiveCANFrame(channel, frames[i], &rx->stopping);
    }
    if (rx->stopping) break;
  }
  rx->receiving = false;
}
