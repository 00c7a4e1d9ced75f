// Round trips over the virtual CAN bus, side by side in one run: a ReadVal
// of a CAN node on adapter channel 1 (exports, interpreter, adapter library,
// bus socket, simulated drive, receive thread, dispatch) against a bare
// frame round trip on the same bus (channel send, drive reply, dispatch to a
// waiting request), and the same two behind a serial gateway drive
// (pseudo-terminal, 0x16/0x17 frames, the gateway's buffer and thread).
// Each reports the median and the 99th percentile in microseconds.
//
// Run: build/bench/bench_can (finds build/adapters/libslmcp.so by itself, or
// set VEXO_SLMCP_LIBRARY). It sends on no network: Unix-domain sockets and a
// pseudo-terminal only.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/CANExports.h"
#include "core/Device.h"
#include "core/DeviceTable.h"
#include "core/Port.h"
#include "core/Request.h"
#include "core/RequestHandler.h"
#include "core/RequestRegistry.h"
#include "platform/FileSystem.h"
#include "sim/CanBus.h"
#include "sim/CanDrive.h"
#include "sim/CanGateway.h"
#include "sim/DriveModel.h"
#include "sim/FakeSerialTree.h"
#include "sim/SerialFrontEnd.h"
#include "discovery/CANEnumerator.h"
#include "discovery/CANSetUp.h"
#include "discovery/GatewayCANStage.h"
#include "discovery/LocalCANStage.h"
#include "transport/can/RetranslatorCAN.h"
#include "transport/can/RetranslatorList.h"
#include "transport/serial/PortUSB.h"
#include "transport/can/PortCAN.h"
#include "core/VDispatcherCAN.h"
#include "vexo.h"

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

// One CAN drive (node 5) on adapter bus 1, a serial gateway drive with one
// CAN drive (node 2) behind it. Set up once with the library's own CAN
// set-up and stages, not with EnumDevices: the full scan would also
// broadcast for Ethernet drives, and this benchmark sends on no network.
struct World {
  World() {
    char tmpl[] = "/tmp/vexo-bench-can-XXXXXX";
    folder = mkdtemp(tmpl) ? tmpl : "/tmp";
    if (!getenv("VEXO_SLMCP_LIBRARY"))
      setenv("VEXO_SLMCP_LIBRARY", (BuildFolder() + "/adapters/libslmcp.so").c_str(), 1);
    setenv("SLMCP_BUS1", (folder + "/bus1").c_str(), 1);
    setenv("SLMCP_BUS2", (folder + "/bus2").c_str(), 1);
    bus1 = std::make_unique<CanBus>(folder + "/bus1");
    bus1->Start();
    behind.Start();
    tree = std::make_unique<sim::FakeSerialTree>();
    setenv("VEXO_TTY_CLASS_DIR", tree->TtyClassDir().c_str(), 1);
    setenv("VEXO_DEV_DIR", tree->DevDir().c_str(), 1);
    Model(1)->SetGateway(true);
    line = std::make_unique<sim::SerialFrontEnd>(*models.back());
    line->Start();
    tree->Add("ttyUSB0", line->SlavePath());
    relay = std::make_unique<CanGateway>(behind, *line);
    drives.push_back(std::make_unique<CanDrive>(*bus1, *Model(5)));
    drives.push_back(std::make_unique<CanDrive>(behind, *Model(2)));

    SetUpCANChannels();  // the CAN part of InitParser: adapter library, channels 1 and 2
    bus1->WaitClients(1, 5000);
    // Connected: the socket's name is no longer needed.
    unlink((folder + "/bus1").c_str());
    rmdir(folder.c_str());
    std::string pattern = kFixtures + "/tree*.dev";
    int next = 0;
    CANPlacer place = [&](Port* port) {
      Device* d = new Device(next, pattern.c_str());
      d->BindPort(port);
      DeviceTable::Place(next++, d);
      return true;
    };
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
  sim::DriveModel* Model(int node) {
    models.push_back(std::make_unique<sim::DriveModel>());
    models.back()->LoadDescription(kFixtures + "/tree.dev");
    models.back()->SetNodeNumber(node);
    models.back()->SetRaw(0x123, 1234);
    return models.back().get();
  }
  std::string folder;
  std::unique_ptr<CanBus> bus1;
  CanBus behind;
  std::unique_ptr<sim::FakeSerialTree> tree;
  std::vector<std::unique_ptr<sim::DriveModel>> models;
  std::unique_ptr<sim::SerialFrontEnd> line;
  std::unique_ptr<CanGateway> relay;
  std::vector<std::unique_ptr<CanDrive>> drives;
  PortUSB* carrier = nullptr;
  int localHandle = -1, gatewayHandle = -1;
};

World& TheWorld() {
  static World* w = new World;  // lives until the process ends (its threads too)
  return *w;
}

void Report(benchmark::State& state, std::vector<double>& us, int failures) {
  if (us.empty()) {
    state.SkipWithError("no round trip completed");
    return;
  }
  std::sort(us.begin(), us.end());
  state.counters["median_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  state.counters["failures"] = failures;
}

template <typename F>
void Measure(benchmark::State& state, F once) {
  std::vector<double> us;
  int failures = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    bool ok = once();
    auto t1 = std::chrono::steady_clock::now();
    if (ok)
      us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    else
      failures++;
  }
  Report(state, us, failures);
}

void ReadValOf(benchmark::State& state, int handle) {
  if (handle < 0) return state.SkipWithError("node not found by the scan");
  double v = 0;
  Measure(state, [&] { return ReadVal(handle, "gain", &v) == 0 && v == 1234; });
}

// The read command as a bare frame and a wait for its reply.
void BareFrameOf(benchmark::State& state, int handle) {
  if (handle < 0) return state.SkipWithError("node not found by the scan");
  Port* port = DeviceTable::Get(handle)->port;
  VDispatcherCAN* ch = port->GetCANDispatcher();
  Waiter waiter;
  Requests::Request* r = PendingRequests.Register(6, 0x123, &waiter, -1);
  const uint8_t read[] = {5, 0x01, 0x23};
  Measure(state, [&] { return ch->Send(port->node, read, 3) == 0 && r->event.Wait(1000); });
  PendingRequests.Remove(r);
}

void BM_CAN_Adapter_ReadVal(benchmark::State& s) { ReadValOf(s, TheWorld().localHandle); }
void BM_CAN_Adapter_BareFrame(benchmark::State& s) { BareFrameOf(s, TheWorld().localHandle); }
void BM_CAN_Gateway_ReadVal(benchmark::State& s) { ReadValOf(s, TheWorld().gatewayHandle); }
void BM_CAN_Gateway_BareFrame(benchmark::State& s) { BareFrameOf(s, TheWorld().gatewayHandle); }
}  // namespace

BENCHMARK(BM_CAN_Adapter_ReadVal)->Iterations(2000)->UseRealTime();
BENCHMARK(BM_CAN_Adapter_BareFrame)->Iterations(2000)->UseRealTime();
BENCHMARK(BM_CAN_Gateway_ReadVal)->Iterations(2000)->UseRealTime();
BENCHMARK(BM_CAN_Gateway_BareFrame)->Iterations(2000)->UseRealTime();
BENCHMARK_MAIN();
