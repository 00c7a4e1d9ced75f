/*
 * Simulates a chain of EtherCAT slaves. Process copies an incoming frame, walks its datagrams and
 * offers each datagram to every slave in position order, updating ADP and the working counter as
 * it goes, then returns the copy as the answer. Start binds a raw packet socket whose receive loop
 * feeds frames through Process and sends the answers back. Meanwhile the stream loop ticks each
 * model and queues its replies on the slave of the same index. The destructor stops both threads
 * before detaching the models' sinks.
 */
#include "sim/EtherCATSlaveSegment.h"

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace sim {

namespace {
constexpr uint16_t kEtherType = 0x88A4;
uint16_t Word(const uint8_t* b) { return uint16_t(b[0] | b[1] << 8); }
void PutWord(uint8_t* b, uint16_t v) {
  b[0] = uint8_t(v);
  b[1] = uint8_t(v >> 8);
}
}  // namespace

// Slave i wraps models[i]; the sink sends the model's asynchronous replies into that slave's
// report queue.
EtherCATSlaveSegment::EtherCATSlaveSegment(const std::vector<DriveModel*>& models) : models_(models) {
  for (DriveModel* m : models) {
    slaves_.push_back(std::make_unique<EtherCATSlave>(*m));
    EtherCATSlave* s = slaves_.back().get();
    m->SetSink([s](const Reply& r) { s->Enqueue(r); });
  }
}

EtherCATSlaveSegment::~EtherCATSlaveSegment() {
  Stop();
  for (DriveModel* m : models_) m->SetSink(nullptr);
}

// A linear congruential step; bits 16 and up, modulo 100, lose the frame when below pct. At 0
// percent the state is not advanced.
bool EtherCATSlaveSegment::Lose() {
  int pct = lossPercent_.load();
  if (pct <= 0) return false;
  std::lock_guard<std::mutex> g(randomLock_);
  random_ = random_ * 1103515245u + 12345u;
  return int((random_ >> 16) % 100) < pct;
}

std::vector<uint8_t> EtherCATSlaveSegment::Process(const uint8_t* frame, size_t length) {
  std::vector<uint8_t> out;
  // 14 bytes of Ethernet header and 2 of EtherCAT header, so datagrams start at offset 16.
  if (length < 16 || frame[12] != 0x88 || frame[13] != 0xA4) return out;
  if (Lose()) {
    lost_++;
    return out;
  }
  out.assign(frame, frame + length);
  uint8_t* f = out.data();
  size_t at = 16;
  for (;;) {
    if (at + 12 > length) break;
    uint8_t* dg = f + at;
    uint8_t cmd = dg[0];
    uint16_t adp = Word(dg + 2);
    uint16_t ado = Word(dg + 4);
    uint16_t lenField = Word(dg + 6);
    // The low 11 bits are the data length and bit 15 says another datagram follows; for example,
    // 0x8004 is 4 data bytes with more to come. A datagram that does not fit ends the walk
    // unprocessed.
    uint16_t len = lenField & 0x7FF;
    if (at + 12 + len > length) break;
    uint8_t* data = dg + 10;
    uint16_t wkc = Word(dg + 10 + len);
    // Auto-increment commands reach the slave that sees ADP 0, each slave adding 1, so ADP 0xFFFF
    // selects the second slave. Configured-address commands match the station register, and
    // broadcast writes reach every slave.
    for (auto& slave : slaves_) {
      bool done = false;
      switch (cmd) {
        case 1:  // APRD
          if (adp == 0) done = slave->Read(ado, data, len);
          adp++;
          break;
        case 2:  // APWR
          if (adp == 0) done = slave->Write(ado, data, len);
          adp++;
          break;
        case 4:  // FPRD
          if (adp == slave->Station()) done = slave->Read(ado, data, len);
          break;
        case 5:  // FPWR
          if (adp == slave->Station()) done = slave->Write(ado, data, len);
          break;
        case 7: {  // BRD: every slave ORs its bytes in
          // A scratch buffer, so each slave's bytes are ORed onto what earlier slaves left rather
          // than overwriting them.
          std::vector<uint8_t> mine(len);
          done = slave->Read(ado, mine.data(), len);
          if (done)
            for (uint16_t i = 0; i < len; i++) data[i] |= mine[i];
          adp++;
          break;
        }
        case 8:  // BWR
          done = slave->Write(ado, data, len);
          adp++;
          break;
        default:
          break;
      }
      if (done) wkc++;
    }
    PutWord(dg + 2, adp);
    PutWord(dg + 10 + len, wkc);
    if (!(lenField & 0x8000)) break;
    at += 12 + len;
  }
  // The first source-address byte changes on the way through the slaves.
  f[6] |= 0x02;
  answered_++;
  return out;
}

bool EtherCATSlaveSegment::Start(const std::string& interfaceName) {
  ifindex_ = int(if_nametoindex(interfaceName.c_str()));
  if (ifindex_ == 0) return false;
  fd_ = socket(AF_PACKET, SOCK_RAW, htons(kEtherType));
  if (fd_ < 0) return false;
  sockaddr_ll addr{};
  addr.sll_family = AF_PACKET;
  addr.sll_protocol = htons(kEtherType);
  addr.sll_ifindex = ifindex_;
  if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd_);
    fd_ = -1;
    return false;
  }
  stop_ = false;
  receiveThread_ = std::thread([this] { ReceiveLoop(); });
  StartStreams();
  return true;
}

void EtherCATSlaveSegment::StartStreams() {
  if (streamThread_.joinable()) return;
  stop_ = false;
  streamThread_ = std::thread([this] { StreamLoop(); });
}

// Joining waits at most one receive poll (50 ms) or one stream tick (at most 10 ms).
void EtherCATSlaveSegment::Stop() {
  stop_ = true;
  if (receiveThread_.joinable()) receiveThread_.join();
  if (streamThread_.joinable()) streamThread_.join();
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

void EtherCATSlaveSegment::ReceiveLoop() {
  uint8_t buf[2048];
  while (!stop_.load()) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    sockaddr_ll from{};
    socklen_t fromLen = sizeof from;
    ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n <= 0) continue;
    if (from.sll_pkttype == PACKET_OUTGOING) continue;  // our own answers
    std::vector<uint8_t> answer = Process(buf, size_t(n));
    if (answer.empty()) continue;
    sockaddr_ll to{};
    to.sll_family = AF_PACKET;
    to.sll_ifindex = ifindex_;
    to.sll_halen = 6;
    memcpy(to.sll_addr, answer.data(), 6);
    (void)!sendto(fd_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
}

void EtherCATSlaveSegment::StreamLoop() {
  while (!stop_.load()) {
    // The shortest period of the models, read again each tick (a test may
    // change it while the segment runs).
    int period = 10;
    // Example: periods 5 and 20 tick every 5 ms; any period above 10 still ticks every 10 ms, and
    // 0 or less becomes 1.
    for (DriveModel* m : models_) period = std::min(period, m->StreamPeriodMs());
    if (period < 1) period = 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(period));
    for (size_t i = 0; i < models_.size(); i++)
      for (const Reply& r : models_[i]->StreamTick()) slaves_[i]->Enqueue(r);
  }
}

}  // namespace sim
