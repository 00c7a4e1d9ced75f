/*
 * Makes a DriveModel a node of a CanBus. OnFrame filters and parses command frames, passes them to
 * the model and puts its replies on the bus through Send. Replies the model produces by itself
 * come through the sink set here, and StreamLoop sends stream ticks on its own thread. The
 * destructor detaches first, so OnFrame no longer runs while the threads stop.
 */
#include "sim/CanDrive.h"

#include <string.h>

#include <chrono>

#include "sim/CanFrameId.h"
#include "sim/CommandShape.h"

namespace {
constexpr int kBitRateAddress = 0x59;
}

CanDrive::CanDrive(CanBus& bus, sim::DriveModel& model)
    : bus_(bus), model_(model), late_([this](const sim::Reply& r) { Send(r); }) {
  model_.SetSink([this](const sim::Reply& r) { Send(r); });
  streamThread_ = std::thread([this] { StreamLoop(); });
  bus_.Attach(this);
}

CanDrive::~CanDrive() {
  bus_.Detach(this);
  model_.SetSink(nullptr);
  {
    std::lock_guard<std::mutex> g(mutex_);
    // Set under mutex_ so StreamLoop cannot check stop_ and then miss the notify.
    stop_ = true;
  }
  cv_.notify_all();
  streamThread_.join();
  late_.Stop();
}

int CanDrive::BitRate() {
  std::lock_guard<std::mutex> g(mutex_);
  return bitRate_;
}

int CanDrive::Trajectories(int code) {
  std::lock_guard<std::mutex> g(mutex_);
  // The mask keeps any code inside the 256-entry table; 0x107 reads entry 7.
  return trajectories_[code & 0xFF];
}

void CanDrive::Send(const sim::Reply& r) {
  CANPacket f;
  memset(&f, 0, sizeof f);
  f.id = CanFrameId::Encode(replyFunction_, model_.NodeNumber(), 0);
  f.data[0] = r.type;
  if (r.bare) {
    f.len = 1;
  } else {
    // Address high byte first, value low byte first: address 0x59 with value 1000 gives 00 59 E8
    // 03 00 00; len then keeps two or four of the value bytes.
    f.data[1] = uint8_t(r.address >> 8);
    f.data[2] = uint8_t(r.address);
    uint32_t v = uint32_t(r.value);
    for (int i = 0; i < 4; i++) f.data[3 + i] = uint8_t(v >> (8 * i));
    f.len = r.is32 ? 7 : 5;
    const int forced = valueLength_;
    // Only type 6 replies are forced: 4 leaves the low value byte alone, 8 adds one filler byte in
    // data[7].
    if (r.type == 6 && forced > 0 && forced <= 8) {
      for (int i = forced; i < 8; i++) f.data[i] = 0;
      for (int i = 7; i < forced; i++) f.data[i] = 0x5A;
      f.len = uint8_t(forced);
    }
  }
  if (r.corrupt) f.flags = 0x02;
  int delay = model_.GetMisbehaviour().delayMs;
  // On the delivery thread this sleep holds up every other frame on the bus.
  if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  bus_.Transmit(f, this);
}

void CanDrive::OnFrame(CanBus&, const CANPacket& f) {
  CanFrameId a = CanFrameId::Decode(f.id);
  int node = model_.NodeNumber();
  // Destination 7 means every node only in a standard identifier.
  bool forAll = !a.extended && a.destination == 7;
  // Frames not from node 0 to this node are ignored, not counted as rejected.
  if (a.source != 0 || (!forAll && a.destination != node)) return;
  if (f.len > 8) return Reject("a frame of more than 8 data bytes", f);
  int len = f.len;
  if (a.function == 18) {
    if (len != 2 || f.data[0] != 7) return Reject("a trajectory frame other than 07 code", f);
    std::lock_guard<std::mutex> g(mutex_);
    trajectories_[f.data[1]]++;
    return;
  }
  if (a.function != 13) return Reject("a frame of an unknown function", f);
  if (len < 1 || !sim::CommandShape::Fits(f.data[0], size_t(len - 1), sim::CommandShape::Either))
    return Reject("a command whose length does not fit it", f);
  uint8_t cmd = f.data[0];
  bool bare = len == 1;
  int address = bare ? 0 : (f.data[1] << 8 | f.data[2]);
  int32_t value = 0;
  // Seven or more bytes give a 32-bit value; five or six give a sign-extended 16-bit one, so E8 03
  // reads 1000 and 18 FC reads -1000.
  if (len >= 7)
    value = int32_t(uint32_t(f.data[3]) | uint32_t(f.data[4]) << 8 | uint32_t(f.data[5]) << 16 |
                    uint32_t(f.data[6]) << 24);
  else if (len >= 5)
    value = int16_t(uint16_t(f.data[3] | f.data[4] << 8));
  if ((cmd == 7 || cmd == 0x13) && address == kBitRateAddress && len >= 5) {
    std::lock_guard<std::mutex> g(mutex_);
    bitRate_ = value;
  }
  std::vector<sim::Reply> replies = model_.Handle(cmd, address, value, bare);
  for (const sim::Reply& r : replies) {
    // A true result means the late sender now holds the reply and sends it itself.
    if (late_.Queue(r)) continue;
    Send(r);
    if (duplicate_ && cmd == 5 && address == sim::DriveModel::NodeAddress) Send(r);
  }
  // Wakes StreamLoop's 50 ms idle wait, so a started stream begins at once.
  if (cmd == 2 || cmd == 4) cv_.notify_all();
}

void CanDrive::Reject(const char* what, const CANPacket& f) {
  rejected_++;
  sim::CommandShape::LogRejected("CAN drive", what, f.len > 0 ? f.data[0] : 0u, f.len);
}

void CanDrive::StreamLoop() {
  std::unique_lock<std::mutex> g(mutex_);
  while (!stop_) {
    if (!model_.Streaming()) {
      cv_.wait_for(g, std::chrono::milliseconds(50));
      continue;
    }
    // mutex_ is released while sending, because OnFrame takes it on the delivery thread.
    g.unlock();
    for (const sim::Reply& r : model_.StreamTick()) Send(r);
    g.lock();
    // Only stop_ ends this wait early, so a notify from OnFrame does not shorten the stream
    // period.
    cv_.wait_for(g, std::chrono::milliseconds(model_.StreamPeriodMs()), [this] { return stop_; });
  }
}
