/*
 * Bridges the transport interface to a virtual CAN bus in both directions. OnFrame turns each
 * standard bus frame into a message and queues it with a due time. Read hands out the due front of
 * that queue. Write turns a host message into a bus packet, except a burst request, which fills
 * the queue directly. The transport identifier packs function << 6, source << 3 and destination.
 */
#include "sim/TransportChannel.h"

#include <string.h>

#include "sim/CanFrameId.h"

TransportChannel::TransportChannel(CanBus& bus) : bus_(bus) { bus_.Attach(this); }

TransportChannel::~TransportChannel() {
  bus_.Detach(this);
  Stop();
}

void TransportChannel::Stop() {
  {
    std::lock_guard<std::mutex> g(mutex_);
    stop_ = true;
  }
  cv_.notify_all();
}

void TransportChannel::BlockWhileHung() {
  // With no hang flag, or a cleared one, calls go straight through. Once Stop sets stop_, it stays
  // set, so the wait returns at once.
  if (!hang_ || !hang_->load()) return;
  std::unique_lock<std::mutex> g(mutex_);
  cv_.wait(g, [this] { return stop_; });
}

VexoTransServer::CANMessageList* TransportChannel::Read() {
  BlockWhileHung();
  // Counts every Read, including ones that return an empty list.
  reads_++;
  VexoTransServer::CANMessageList_var list = new VexoTransServer::CANMessageList;
  std::lock_guard<std::mutex> g(mutex_);
  // Frames come due in the order they came: the first one not yet due
  // holds back the rest.
  const auto now = std::chrono::steady_clock::now();
  size_t n = 0;
  while (n < queue_.size() && queue_[n].due <= now) n++;
  list->length(CORBA::ULong(n));
  for (CORBA::ULong i = 0; i < n; i++) list[i] = queue_[i].message;
  queue_.erase(queue_.begin(), queue_.begin() + long(n));
  return list._retn();
}

void TransportChannel::Write(const VexoTransServer::CANMessage& msg) {
  BlockWhileHung();
  // The function number sits in bits 6 to 10 of the transport identifier.
  const int function = (msg.id >> 6) & 0x1F;
  if (function == BurstFunction && burst_ > 0) {
    // Value replies of address 0x777 from node 1, numbered 0 to N-1, all
    // waiting for the next Read.
    std::lock_guard<std::mutex> g(mutex_);
    for (int n = 0; n < burst_; n++) {
      VexoTransServer::CANMessage m;
      memset(&m, 0, sizeof m);
      // Function 14, source 1, destination 0. The counter goes low byte first, so frame 300
      // carries 0x2C 0x01.
      m.id = (14 << 6) | (1 << 3);
      m.data[0] = 6;
      m.data[1] = 0x07;
      m.data[2] = 0x77;
      m.data[3] = uint8_t(n);
      m.data[4] = uint8_t(n >> 8);
      m.length = 5;
      // Due at once, so the next Read returns the whole burst. The host's own frame never reaches
      // the bus.
      queue_.push_back({m, std::chrono::steady_clock::now()});
    }
    return;
  }
  CANPacket f;
  memset(&f, 0, sizeof f);
  // The 11-bit identifier occupies bits 21 to 31 of the packet identifier. The length is clamped
  // so the copy stays within eight bytes.
  f.id = uint32_t(msg.id & 0x7FF) << 21;
  const int len = msg.length > 8 ? 8 : msg.length;
  memcpy(f.data, msg.data, size_t(len));
  f.len = uint8_t(len);
  bus_.TransmitFromHost(f, this);
}

void TransportChannel::OnFrame(CanBus&, const CANPacket& frame) {
  CanFrameId id = CanFrameId::Decode(frame.id);
  // Extended frames never reach the host.
  if (id.extended) return;
  VexoTransServer::CANMessage m;
  memset(&m, 0, sizeof m);
  m.id = (id.function << 6) | (id.source << 3) | id.destination;
  // All eight data bytes are copied whatever the length; `length` tells the host how many count.
  memcpy(m.data, frame.data, sizeof m.data);
  m.length = long_ ? 200 : frame.len;
  // The delay is read when the frame arrives, so a change affects only later frames.
  const auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(delayMs_.load());
  std::lock_guard<std::mutex> g(mutex_);
  queue_.push_back({m, due});
}
