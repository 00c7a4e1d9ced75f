#include "transport/can/DispatcherCAN.h"

#include <cstdio>
#include <cstring>

#include "platform/Clock.h"
#include "transport/can/CANId.h"
#include "transport/can/CANReply.h"
#include "vexo.h"

DispatcherCAN::DispatcherCAN(int channel) : channel_(channel) {
  const CANAdapter& a = CANAdapterEntries;
  if (!a.Open) return;
  handle_ = a.Open(uint8_t(channel));
  if (!handle_) return;
  a.RecieveDisable(handle_);
  uint8_t info[64] = {};
  if (!a.Init(handle_, info, 1)) return;
  if (!a.SetBaudRate(handle_, 0)) return;
  if (!a.RecieveEnable(handle_)) return;
  open = 1;
  receiving_ = true;
  if (!thread_.Start([this] { ReadThread(); }, Thread::Normal)) receiving_ = false;
}

DispatcherCAN::~DispatcherCAN() {
  stopping_ = true;
  const CANAdapter& a = CANAdapterEntries;
  {
    RecursiveLock::Guard g(lock_);
    if (handle_ && a.RecieveDisable) a.RecieveDisable(handle_);
  }
  // With reception disabled the pending receive fails and the loop ends;
  // the thread may finish a dispatch first, so no lock is held here.
  thread_.Join();
  RecursiveLock::Guard g(lock_);
  if (handle_ && a.Close) a.Close(handle_);
  handle_ = 0;
  open = 0;
}

int DispatcherCAN::Send(int node, const uint8_t* data, int len) {
  return SendRaw(kCANFunctionCommand, node, data, len);
}

int DispatcherCAN::SendRaw(int function, int node, const uint8_t* data, int len) {
  if (!open || stopping_) return VEXO_ERR_TRANSPORT;
  if (len < 0 || len > 8 || (len > 0 && !data)) return VEXO_ERR_TRANSPORT;
  CANPacket f;
  memset(&f, 0, sizeof f);
  CANAddress addr{0, uint8_t(node), uint16_t(function)};
  f.id = EncodeCANId(addr);
  if (len > 0) memcpy(f.data, data, size_t(len));
  f.len = uint8_t(len);
  uint8_t result = 0;
  RecursiveLock::Guard g(lock_);
  int ok = CANAdapterEntries.SendPackets(handle_, &f, 1, &result);
  return ok ? 0 : VEXO_ERR_TRANSPORT;
}

int DispatcherCAN::Read(CANPacket* out, int* count) {
  if (!open || stopping_ || !out || !count || *count <= 0) return VEXO_ERR_TRANSPORT;
  int n = *count;
  int ok = CANAdapterEntries.RecievePackets(handle_, out, &n);
  // A library that claims more frames than there was room for is not trusted.
  if (!ok || n <= 0 || n > *count) return VEXO_ERR_TRANSPORT;
  *count = n;
  return 0;
}

void DispatcherCAN::SetBitRate(int kbit) {
  if (!open || stopping_) return;
  const CANAdapter& a = CANAdapterEntries;
  rateChanges_++;
  rateEpoch_++;
  a.RecieveDisable(handle_);
  a.SetBaudRate(handle_, RateCode(kbit));
  a.RecieveEnable(handle_);
  // Counted again at the end: a receive that began after the first count
  // and failed on the disable must still see a change once this one is over.
  rateEpoch_++;
  rateChanges_--;
}

void DispatcherCAN::GetName(char* out) { snprintf(out, 32, "CAN:%d", channel_); }

void DispatcherCAN::GetDescription(char* out) { snprintf(out, 32, " Ruzuza %d", channel_); }

void DispatcherCAN::ReadThread() {
  CANPacket frames[128];
  for (;;) {
    unsigned epoch = rateEpoch_.load();
    int n = 128;
    if (Read(frames, &n) != 0) {
      if (stopping_) break;
      if (rateChanges_.load() == 0 && rateEpoch_.load() == epoch) break;
      // Reception was switched off for a bit-rate change: wait until it is
      // back on, then receive again.
      while (rateChanges_.load() > 0 && !stopping_) Clock::SleepMs(1);
      continue;
    }
    for (int i = 0; i < n; i++) {
      if (frames[i].flags & kCANPacketDamaged) continue;
      ReceiveCANFrame(this, frames[i]);
    }
  }
  receiving_ = false;
}
