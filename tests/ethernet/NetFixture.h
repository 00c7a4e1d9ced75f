#pragma once
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <memory>
#include <string>
#include <vector>

#include "core/RequestHandler.h"
#include "sim/DriveModel.h"
#include "sim/EthernetFrontEnd.h"
#include "sim/UdpResponder.h"

// Helpers for tests that run inside scripts/netns-run: the library's side is
// the test process's own namespace (10.77.0.1 on the bridge); each simulated
// drive gets a namespace of its own, made here with scripts/netns-drive.

bool InPrivateNetwork();
#define REQUIRE_PRIVATE_NETWORK() \
  if (!InPrivateNetwork()) GTEST_SKIP() << "runs only under scripts/netns-run"

constexpr const char* kHostAddress = "10.77.0.1";

// A drive namespace joined to the run's bridge; removed with the object.
class DriveNamespace {
 public:
  DriveNamespace(std::string name, std::string address);
  ~DriveNamespace();
  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }
  const std::string& address() const { return address_; }

 private:
  std::string name_, address_;
  bool ok_ = false;
};

// A simulated Ethernet drive (TCP front end and UDP responder) in its own
// namespace. bus: a gateway drive relaying that CAN bus.
struct EthDrive {
  EthDrive(const std::string& name, const std::string& address, CanBus* bus = nullptr);
  ~EthDrive();
  // Starts the TCP server and, when udp is set, the discovery responder
  // announcing the drive's address with the given device type.
  bool Start(bool tcp = true, bool udp = true, int type = 1);
  uint32_t Packed() const;

  DriveNamespace ns;
  sim::DriveModel model;
  sim::EthernetFrontEnd tcp;
  sim::UdpResponder udp;
};

// Collects every reply handed to it by the request registry.
class ReplyRecorder : public Requests::RequestHandler {
 public:
  struct Item {
    int slot, address;
    double value;
    std::vector<uint8_t> raw;
  };
  void OnData(int slot, int address, double value, const unsigned char* raw, int rawLength) override;
  std::vector<Item> Items();
  bool WaitItems(size_t n, int timeoutMs);

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Item> items_;
};

std::vector<uint8_t> Bytes(std::initializer_list<int> v);
