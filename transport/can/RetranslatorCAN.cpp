#include "transport/can/RetranslatorCAN.h"

#include <cstdio>
#include <cstring>

#include "core/Port.h"
#include "core/Request.h"
#include "core/RequestRegistry.h"
#include "core/CANAddress.h"
#include "transport/can/CANReply.h"
#include "vexo.h"

namespace {
constexpr int kRelayedFrame = 0x17;
}

RetranslatorCAN::RetranslatorCAN(Port* carrier, bool startThread) : carrier_(carrier) {
  memset(buffer_, 0, sizeof buffer_);
  registration_ = PendingRequests.Register(kRelayedFrame, -1, this, -1);
  if (startThread) thread_.Start([this] { ReadThread(); }, Thread::AboveNormal);
}

RetranslatorCAN::~RetranslatorCAN() {
  // Under the registry's lock: a dispatch of the gateway's thread that is
  // under way ends first, and none begins after. What is left of the thread
  // is Read, which notices stop_ within one wait step, so the join is
  // bounded by that step (no lock held while joining).
  PendingRequests.Lock();
  stop_ = true;
  PendingRequests.Unlock();
  if (registration_) registration_->event.Set();
  thread_.Join();
  // Once Remove returns no dispatch can still be inside OnData: it waits
  // for deliveries in flight.
  PendingRequests.Remove(registration_);
  registration_ = nullptr;
  while (carrier_ && nodeReferences_ > 0) {
    nodeReferences_--;
    if (carrier_->Release() <= 0) carrier_ = nullptr;
  }
}

void RetranslatorCAN::AddNodeReference() {
  if (!carrier_) return;
  carrier_->AddRef();
  nodeReferences_++;
}

void RetranslatorCAN::OnData(int, int, double, const unsigned char* raw, int rawLength) {
  if (!carrier_ || !raw || rawLength <= 0) return;
  CANPacket f;
  memset(&f, 0, sizeof f);
  if (carrier_->DecodeCANFrame(reinterpret_cast<const char*>(raw), rawLength, &f) < 0) return;
  RecursiveLock::Guard g(lock_);
  if (count_ == Capacity) {
    head_ = (head_ + 1) % Capacity;
    count_--;
    dropped_++;
  }
  buffer_[(head_ + count_) % Capacity] = f;
  count_++;
}

int RetranslatorCAN::TakeLocked(CANPacket* out, int room) {
  int k = count_ < room ? count_ : room;
  for (int i = 0; i < k; i++) out[i] = buffer_[(head_ + i) % Capacity];
  head_ = (head_ + k) % Capacity;
  count_ -= k;
  if (count_ == 0) head_ = 0;
  return k;
}

int RetranslatorCAN::Read(CANPacket* out, int* count) {
  if (!out || !count) return VEXO_ERR_TRANSPORT;
  int room = *count < 0 ? 0 : *count;
  while (!stop_) {
    {
      RecursiveLock::Guard g(lock_);
      if (count_ > 0) {
        *count = TakeLocked(out, room);
        return 0;
      }
    }
    if (!registration_->event.Wait(ReadWaitMs)) continue;
    if (stop_) break;
    RecursiveLock::Guard g(lock_);
    *count = TakeLocked(out, room);
    return 0;
  }
  return VEXO_ERR_TRANSPORT;
}

int RetranslatorCAN::Buffered() {
  RecursiveLock::Guard g(lock_);
  return count_;
}

long RetranslatorCAN::Dropped() {
  RecursiveLock::Guard g(lock_);
  return dropped_;
}

int RetranslatorCAN::Send(int node, const uint8_t* data, int len) {
  return SendRaw(kCANFunctionCommand, node, data, len);
}

int RetranslatorCAN::SendRaw(int function, int node, const uint8_t* data, int len) {
  if (!carrier_ || len < 0 || len > 8 || (len > 0 && !data)) return 0;
  char frame[32];
  int n = 0;
  if (carrier_->EncodeCANFrame(frame, function, node, reinterpret_cast<const char*>(data), len, &n) != 0)
    return 0;
  if (n > 0 && n <= int(sizeof frame)) carrier_->Write(frame, n);
  return 0;
}

void RetranslatorCAN::GetName(char* out) { strcpy(out, "CANR"); }

void RetranslatorCAN::Open() {
  if (carrier_) carrier_->Open();
}

void RetranslatorCAN::Close() {
  if (carrier_) carrier_->Close();
}

void RetranslatorCAN::GetDescription(char* out) {
  char name[64] = {};
  if (carrier_) carrier_->GetName(name);
  name[31] = 0;
  strcpy(out, name);
}

void RetranslatorCAN::ReadThread() {
  CANPacket frames[128];
  while (!stop_) {
    int n = 128;
    if (Read(frames, &n) != 0) break;
    // Frames are dispatched whatever their flags: the carrier's decoder
    // marks damage, the drives' replies are still taken.
    for (int i = 0; i < n && i < 128; i++) ReceiveCANFrame(this, frames[i], &stop_);
  }
}
