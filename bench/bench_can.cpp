// Round trips over the virtual CAN bus, side by side in one run, against the
// simulator as a process of its own (vexo-sim):
// - BM_CAN_Adapter_ReadVal: ReadVal of the CAN node on adapter channel 1
//   (exports, interpreter, adapter library, bus socket, simulated drive,
//   receive thread, dispatch), in turns with its floor (the "base_"
//   figures): a tight blocking loop on a bus socket itself (read frame out,
//   the drive's reply in), on a bus of its own that the library does not
//   join, so no thread of the library wakes for the floor's frames;
// - BM_CAN_Adapter_BareFrame: the read frame through the library's channel
//   and registry without the interpreter;
// - the same two behind a serial gateway drive (pseudo-terminal, 0x16/0x17
//   frames, the gateway's buffer and thread);
// - BM_Idle_Links: CPU per second while all those links are open and idle.
// Each reports median, 99th percentile, this process's CPU time per
// operation in microseconds and context switches per operation
// (bench/RoundTrips.h).
//
// Run: build/bench/bench_can (finds build/adapters/libslmcp.so by itself, or
// set VEXO_SLMCP_LIBRARY). It sends on no network: Unix-domain sockets and a
// pseudo-terminal only.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/CANExports.h"
#include "core/Device.h"
#include "core/DeviceTable.h"
#include "core/Port.h"
#include "core/Request.h"
#include "core/RequestHandler.h"
#include "core/RequestRegistry.h"
#include "platform/FileSystem.h"
#include "discovery/CANEnumerator.h"
#include "discovery/CANSetUp.h"
#include "discovery/GatewayCANStage.h"
#include "discovery/LocalCANStage.h"
#include "tests/support/SlotPlacer.h"
#include "transport/can/RetranslatorCAN.h"
#include "transport/can/RetranslatorList.h"
#include "transport/serial/PortUSB.h"
#include "transport/can/PortCAN.h"
#include "core/VDispatcherCAN.h"
#include "vexo.h"
#include "bench/RoundTrips.h"
#include "bench/SimProcess.h"
#include "transport/can/CANId.h"
#include "core/CANAddress.h"

namespace {
const std::string kFixtures = std::string(VEXO_FIXTURES) + "/can";

std::string BuildFolder() {
  std::string p = FileSystem::ExecutableFolder();  // .../bench
  return p.substr(0, p.rfind('/'));                 // the build folder
}

class Waiter : public Requests::RequestHandler {
 public:
  void OnData(int, int, double, const unsigned char*, int) override {}
};

// The simulator as a process of its own: one CAN drive (node 5) on adapter
// bus 1, another (node 5) on the floor's bus, a serial gateway drive with
// one CAN drive (node 2) behind it. Ends with the program.
bench::SimProcess& Sim() {
  static bench::SimProcess s("vexo-bench-can", [](const std::string& dir) {
    if (!getenv("VEXO_SLMCP_LIBRARY"))
      setenv("VEXO_SLMCP_LIBRARY", (BuildFolder() + "/adapters/libslmcp.so").c_str(), 1);
    return std::vector<std::string>{"--description", kFixtures + "/tree.dev", "--can1", "5", "--can-bus1",
                                    dir + "/bus1", "--can2", "5", "--can-bus2", dir + "/floor",
                                    "--serial-gateway", "--gateway-nodes", "2", "--tty-root", dir + "/tty"};
  });
  return s;
}

// The library's side, set up once with the library's own CAN set-up and
// stages, not with EnumDevices: the full scan would also broadcast for
// Ethernet drives, and this benchmark sends on no network.
struct World {
  World() {
    if (!Sim().Ok()) return;
    // Channel 2 stays off the floor's bus (the simulator's environment
    // file names it there): no bus at this path.
    setenv("SLMCP_BUS2", (Sim().Dir() + "/none").c_str(), 1);
    SetUpCANChannels();  // the CAN part of InitParser: adapter library, channels 1 and 2
    int next = 0;
    CANPlacer place = SlotPlacer(next, kFixtures + "/tree*.dev");
    CANEnumerator nodes;
    nodes.Register();
    ScanLocalCANChannels(nodes, place);
    carrier = new PortUSB(next, "ttyUSB0");
    carrier->AddRef();  // held here for the whole run
    carrier->Open();
    Retranslators.Add(new RetranslatorCAN(carrier));
    ScanGatewayCANBuses(nodes, place);
    nodes.Unregister();
    for (int h = 1; h <= next; h++) {
      std::string name = DeviceTable::Get(h)->port->name;
      if (name == "CAN:1:5") localHandle = h;
      if (name == "CANR:2") gatewayHandle = h;
    }
    if (gatewayHandle > 0) OpenPort(gatewayHandle);
  }
  PortUSB* carrier = nullptr;
  int localHandle = -1, gatewayHandle = -1;
};

World& TheWorld() {
  static World* w = new World;  // lives until the process ends (its threads too)
  return *w;
}

void ReadValOf(benchmark::State& state, int handle) {
  if (handle < 0) return state.SkipWithError("node not found by the scan");
  double v = 0;
  if (ReadVal(handle, "gain", &v) != 0) return state.SkipWithError("no answer");
  double want = v;
  bench::MeasureRoundTrips(state, [&] { return ReadVal(handle, "gain", &v) == 0 && v == want; });
}

// The read command as a bare frame through the library's channel and a wait
// for its reply (the library's receive thread and registry, no interpreter).
void BareFrameOf(benchmark::State& state, int handle) {
  if (handle < 0) return state.SkipWithError("node not found by the scan");
  Port* port = DeviceTable::Get(handle)->port;
  VDispatcherCAN* ch = port->GetCANDispatcher();
  Waiter waiter;
  Requests::Request* r = PendingRequests.Register(6, 0x123, &waiter, -1);
  const uint8_t read[] = {5, 0x01, 0x23};
  bench::MeasureRoundTrips(state, [&] { return ch->Send(port->node, read, 3) == 0 && r->event.Wait(1000); });
  PendingRequests.Remove(r);
}

// The floor: the tight loop a C programmer writes on the bus socket itself
// (send the read frame, block for the drive's reply).
class BusSocketLoop {
 public:
  BusSocketLoop() {
    fd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = Sim().Dir() + "/floor";
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    cmd_.id = EncodeCANId(CANAddress{0, 5, uint16_t(kCANFunctionCommand)});
    cmd_.len = 3;
    cmd_.data[0] = 5;
    cmd_.data[1] = 0x01;
    cmd_.data[2] = 0x23;
    ok_ = fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && Once();
  }
  ~BusSocketLoop() {
    if (fd_ >= 0) close(fd_);
  }
  bool Ok() const { return ok_; }
  bool Once() {
    if (send(fd_, &cmd_, sizeof cmd_, MSG_NOSIGNAL) != ssize_t(sizeof cmd_)) return false;
    for (;;) {
      pollfd p = {fd_, POLLIN, 0};
      if (poll(&p, 1, 1000) <= 0) return false;
      CANPacket in;
      if (recv(fd_, &in, sizeof in, 0) != ssize_t(sizeof in)) return false;
      CANAddress a = DecodeCANId(&in.id);
      if (a.source == 5 && in.data[0] == 6) return true;
    }
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
  CANPacket cmd_{};
};

// ReadVal on the adapter channel beside the floor, in turns
// (bench/RoundTrips.h).
void BM_CAN_Adapter_ReadVal(benchmark::State& state) {
  int handle = TheWorld().localHandle;
  if (handle < 0) return state.SkipWithError("node not found by the scan");
  BusSocketLoop floor;
  double v = 0;
  if (!floor.Ok()) return state.SkipWithError("no answer on the floor's bus socket");
  if (ReadVal(handle, "gain", &v) != 0) return state.SkipWithError("no answer");
  double want = v;
  bench::MeasureBesideBaseline(
      state, [&] { return ReadVal(handle, "gain", &v) == 0 && v == want; }, [&] { return floor.Once(); });
}

// Idle links cost nothing: with the adapter channel, the gateway's carrier
// line and the gateway thread open and nothing on the wire, the process's
// CPU time per second of waiting (nothing wakes on a timer to spin).
void BM_Idle_Links(benchmark::State& state) {
  if (TheWorld().gatewayHandle < 0 || TheWorld().localHandle < 0) return state.SkipWithError("links not up");
  double cpu = 0, seconds = 0;
  for (auto _ : state) {
    double c0 = bench::ProcessCpuMicros();
    auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    cpu += bench::ProcessCpuMicros() - c0;
  }
  state.counters["cpu_us_per_s"] = cpu / seconds;
}

void BM_CAN_Adapter_BareFrame(benchmark::State& s) { BareFrameOf(s, TheWorld().localHandle); }
void BM_CAN_Gateway_ReadVal(benchmark::State& s) { ReadValOf(s, TheWorld().gatewayHandle); }
void BM_CAN_Gateway_BareFrame(benchmark::State& s) { BareFrameOf(s, TheWorld().gatewayHandle); }
}  // namespace

BENCHMARK(BM_CAN_Adapter_ReadVal)->Iterations(2000)->UseRealTime();
BENCHMARK(BM_CAN_Adapter_BareFrame)->Iterations(2000)->UseRealTime();
BENCHMARK(BM_CAN_Gateway_ReadVal)->Iterations(2000)->UseRealTime();
BENCHMARK(BM_CAN_Gateway_BareFrame)->Iterations(2000)->UseRealTime();
BENCHMARK(BM_Idle_Links)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
