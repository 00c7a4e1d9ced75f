#pragma once
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "core/Request.h"
#include "core/RequestHandler.h"
#include "core/RequestRegistry.h"
#include "sim/CanBus.h"
#include "core/CANPacket.h"

// Bus socket paths and the adapter library of this test process.
std::string BusPath(int channel);
std::string AdapterPath(const char* variant = "libslmcp.so");
// Points the loader at a variant of the stand-in adapter library.
void UseAdapter(const char* variant = "libslmcp.so");
// The port's own name of a handle (GetPortName shows the display name),
// "<none>" for an empty handle; and the handle of such a name, or -1.
std::string PortNameOf(int handle);
int HandleOf(const std::string& portName);
// What the next scan's preparation does, without its waits: devices,
// gateways and the local channels retired; then the serial-port and
// description-file variables a test set are cleared. Before the drives and
// buses go, so no library thread still talks to them.
void RetireLibrary();

// Collects the replies of one registration.
class Collector : public Requests::RequestHandler {
 public:
  struct Reply {
    int slot, address;
    double value;
  };
  Collector(int type, int address, int slot);
  ~Collector() override;
  void OnData(int slot, int address, double value, const unsigned char*, int) override;
  bool WaitFor(size_t n, int timeoutMs = 5000);
  std::vector<Reply> Replies();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Reply> replies_;
  Requests::Request* request_;
};

// A node that records what reaches it and sends frames on request.
class ProbeNode : public CanBus::Node {
 public:
  void OnFrame(CanBus& bus, const CANPacket& frame) override;
  std::vector<CANPacket> Frames();
  bool WaitFrames(size_t n, int timeoutMs = 5000);

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<CANPacket> frames_;
};

CANPacket MakeFrame(uint32_t id, std::vector<uint8_t> data, uint8_t flags = 0);
