/*
 * Builds the test network around simulated drives. DriveNamespace asks the script named by
 * VEXO_NETNS_DRIVE to add a namespace, and deletes it later only if that add succeeded. EthDrive
 * starts its TCP server and UDP responder from inside that namespace, and ReplyRecorder stores
 * replies under a mutex and wakes waiters. Outside scripts/netns-run nothing is created and Start
 * returns false.
 */
#include "tests/ethernet/NetFixture.h"

#include <cstdlib>
#include <cstring>

#include "platform/testing/NetNamespace.h"

bool InPrivateNetwork() {
  const char* v = getenv("VEXO_NETNS");
  return v && strcmp(v, "1") == 0 && getenv("VEXO_NETNS_DRIVE");
}

DriveNamespace::DriveNamespace(std::string name, std::string address)
    : name_(std::move(name)), address_(std::move(address)) {
  // ok_ stays false here, which makes Start fail and the destructor skip the delete.
  if (!InPrivateNetwork()) return;
  std::string cmd = std::string(getenv("VEXO_NETNS_DRIVE")) + " add " + name_ + " " + address_;
  ok_ = system(cmd.c_str()) == 0;
}

DriveNamespace::~DriveNamespace() {
  if (!ok_) return;
  std::string cmd = std::string(getenv("VEXO_NETNS_DRIVE")) + " del " + name_;
  (void)!system(cmd.c_str());
}

// tcp is handed &model, which is declared before tcp and so built first; a bus makes the model a
// gateway.
EthDrive::EthDrive(const std::string& name, const std::string& address, CanBus* bus)
    : ns(name, address), tcp(&model, bus) {
  model.SetGateway(bus != nullptr);
}

EthDrive::~EthDrive() {
  // ns is the first member, so it is destroyed last: the servers stop before their namespace goes.
  tcp.Stop();
  udp.Stop();
}

uint32_t EthDrive::Packed() const { return sim::UdpResponder::Pack(ns.address()); }

bool EthDrive::Start(bool withTcp, bool withUdp, int type) {
  if (!ns.ok()) return false;
  NetNamespace inside(ns.name().c_str());
  if (!inside.Entered()) return false;
  if (withTcp && !tcp.Start()) return false;
  if (withUdp) {
    udp.SetAnswers({{type, Packed()}});
    if (!udp.Start()) return false;
  }
  return true;
}

void ReplyRecorder::OnData(int slot, int address, double value, const unsigned char* raw, int rawLength) {
  std::lock_guard<std::mutex> g(mutex_);
  // A negative rawLength copies nothing.
  items_.push_back({slot, address, value, std::vector<uint8_t>(raw, raw + (rawLength > 0 ? rawLength : 0))});
  cv_.notify_all();
}

std::vector<ReplyRecorder::Item> ReplyRecorder::Items() {
  std::lock_guard<std::mutex> g(mutex_);
  return items_;
}

bool ReplyRecorder::WaitItems(size_t n, int timeoutMs) {
  std::unique_lock<std::mutex> g(mutex_);
  return cv_.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] { return items_.size() >= n; });
}

std::vector<uint8_t> Bytes(std::initializer_list<int> v) {
  std::vector<uint8_t> out;
  for (int b : v) out.push_back(uint8_t(b));
  return out;
}
