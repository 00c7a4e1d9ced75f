// Ethernet link against the simulator, inside private network namespaces:
// ReadVal round trips over TCP beside a libmodbus register read on the same
// kind of veth link, streamed values per second, and the wall time of
// EnumDevices against the pauses the scan mandates.
//
// Run by hand it runs itself again inside scripts/netns-run. Figures:
// p50_us / p99_us (round trips), values_per_s and lost (stream),
// wall_ms / pauses_ms (scan).
#include <benchmark/benchmark.h>
#include <modbus/modbus.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "core/DeviceTable.h"
#include "bench/Percentiles.h"
#include "platform/testing/NetNamespace.h"
#include "sim/CanBus.h"
#include "sim/CanDrive.h"
#include "sim/DriveModel.h"
#include "sim/EthernetFrontEnd.h"
#include "sim/UdpResponder.h"
#include "transport/can/RetranslatorList.h"
#include "vexo.h"

namespace {

using Clk = std::chrono::steady_clock;

std::string RepoPath(const char* rel) {
  std::string here = __FILE__;
  return here.substr(0, here.rfind("/bench/")) + "/" + rel;
}

bool MakeDriveNamespace(const std::string& name, const std::string& address) {
  std::string cmd = std::string(getenv("VEXO_NETNS_DRIVE")) + " add " + name + " " + address;
  return system(cmd.c_str()) == 0;
}

// A temporary description file: the fixture's parameters plus n stream
// parameters s0 .. s(n-1) at 0x0400 + i.
std::string MakeDeviceDir(int n) {
  static std::string dir;
  if (!dir.empty()) return dir;
  char tmpl[] = "/tmp/vexo-bench-eth-XXXXXX";
  dir = mkdtemp(tmpl);
  std::ifstream in(RepoPath("tests/fixtures/ethernet/tree.dev"));
  std::ofstream out(dir + "/tree.dev");
  out << in.rdbuf();
  for (int i = 0; i < n; i++) {
    char addr[16];
    snprintf(addr, sizeof addr, "0x%04X", 0x400 + i);
    out << "NAME=s" << i << "\nADDR=" << addr << "\nSERVICE=0\nREADONLY=0\nBITS=16\nSTEP=0\nMACROS=0\n";
  }
  return dir;
}

constexpr int kStreamParams = 32;

// One simulated drive per namespace, made once for the whole run.
struct Drive {
  sim::DriveModel model;
  std::unique_ptr<sim::EthernetFrontEnd> tcp;
  sim::UdpResponder udp;
  bool Start(const std::string& ns, const std::string& address, CanBus* bus, int type) {
    if (!MakeDriveNamespace(ns, address)) return false;
    model.LoadDescription(MakeDeviceDir(kStreamParams) + "/tree.dev");
    model.SetGateway(bus != nullptr);
    tcp = std::make_unique<sim::EthernetFrontEnd>(&model, bus);
    NetNamespace in(ns.c_str());
    if (!in.Entered() || !tcp->Start()) return false;
    udp.SetAnswers({{type, sim::UdpResponder::Pack(address)}});
    return udp.Start();
  }
};

void BM_Ethernet_ReadVal(benchmark::State& state) {
  static Drive drive;
  static bool up = drive.Start("rv", "10.77.0.31", nullptr, 1);
  if (!up) return state.SkipWithError("drive namespace");
  setenv("VEXO_DEVICE_DIR", MakeDeviceDir(kStreamParams).c_str(), 1);
  DeviceTable::RetireAll();
  AddDevice("10.77.0.31");
  if (OpenPort(1) != 0) return state.SkipWithError("OpenPort");
  drive.model.SetValue("gain", 321);
  std::vector<double> us;
  double v = 0;
  for (auto _ : state) {
    auto t0 = Clk::now();
    if (ReadVal(1, "gain", &v) != 0) return state.SkipWithError("ReadVal");
    us.push_back(std::chrono::duration<double, std::micro>(Clk::now() - t0).count());
  }
  Percentiles(state, us);
  ClosePort(1);
  DeviceTable::RetireAll();
}

void BM_Modbus_ReadRegister(benchmark::State& state) {
  static modbus_t* server = nullptr;
  static modbus_mapping_t* map = nullptr;
  static int listener = -1;
  if (!server) {
    if (!MakeDriveNamespace("mb", "10.77.0.32")) return state.SkipWithError("drive namespace");
    server = modbus_new_tcp("0.0.0.0", 1502);
    map = modbus_mapping_new(0, 0, 16, 0);
    map->tab_registers[0] = 321;
    {
      NetNamespace in("mb");
      listener = modbus_tcp_listen(server, 1);
    }
    if (listener < 0) return state.SkipWithError("modbus listen");
    std::thread([] {
      int s = listener;
      if (modbus_tcp_accept(server, &s) < 0) return;
      uint8_t q[MODBUS_TCP_MAX_ADU_LENGTH];
      for (;;) {
        int rc = modbus_receive(server, q);
        if (rc > 0) modbus_reply(server, q, rc, map);
        else if (rc == -1) break;
      }
    }).detach();
  }
  modbus_t* client = modbus_new_tcp("10.77.0.32", 1502);
  if (modbus_connect(client) != 0) return state.SkipWithError("modbus connect");
  std::vector<double> us;
  uint16_t reg = 0;
  for (auto _ : state) {
    auto t0 = Clk::now();
    if (modbus_read_registers(client, 0, 1, &reg) != 1) return state.SkipWithError("modbus read");
    us.push_back(std::chrono::duration<double, std::micro>(Clk::now() - t0).count());
  }
  Percentiles(state, us);
  modbus_close(client);
  modbus_free(client);
}

std::atomic<long> delivered{0};
void OnStream(int, int, double, const unsigned char*, int) { delivered++; }

void BM_Ethernet_Stream(benchmark::State& state) {
  static Drive drive;
  static bool up = drive.Start("st", "10.77.0.33", nullptr, 1);
  if (!up) return state.SkipWithError("drive namespace");
  setenv("VEXO_DEVICE_DIR", MakeDeviceDir(kStreamParams).c_str(), 1);
  DeviceTable::RetireAll();
  AddDevice("10.77.0.33");
  if (OpenPort(1) != 0) return state.SkipWithError("OpenPort");
  drive.model.SetStreamPeriodMs(1);
  drive.model.SetStreamBurst(12);  // 32 parameters x 12 rounds per ms offered
  for (int i = 0; i < kStreamParams; i++) AddParamToStream(1, ("s" + std::to_string(i)).c_str(), &OnStream);
  double seconds = 0;
  long got = 0, sent = 0;
  for (auto _ : state) {
    delivered = 0;
    long sent0 = drive.tcp->StreamRepliesSent();
    auto t0 = Clk::now();
    StartStream(1);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    StopStream(1);
    // Every value already sent must arrive.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    seconds += std::chrono::duration<double>(Clk::now() - t0).count() - 0.2;
    got += delivered.load();
    sent += drive.tcp->StreamRepliesSent() - sent0;
  }
  state.counters["values_per_s"] = double(got) / seconds;
  state.counters["lost"] = double(sent - got);
  for (int i = 0; i < kStreamParams; i++) RemoveParamFromStream(1, ("s" + std::to_string(i)).c_str());
  ClosePort(1);
  DeviceTable::RetireAll();
}

void BM_EnumDevices(benchmark::State& state) {
  static CanBus bus;
  static sim::DriveModel nodeModel;
  static std::unique_ptr<CanDrive> node;
  static Drive drive, gateway;
  static bool up = bus.Start() && drive.Start("sd", "10.77.0.34", nullptr, 1) &&
                   gateway.Start("sg", "10.77.0.35", &bus, 2);
  if (!up) return state.SkipWithError("drive namespaces");
  if (!node) {
    nodeModel.LoadDescription(MakeDeviceDir(kStreamParams) + "/tree.dev");
    nodeModel.SetNodeNumber(3);
    node = std::make_unique<CanDrive>(bus, nodeModel);
  }
  setenv("VEXO_DEVICE_DIR", MakeDeviceDir(kStreamParams).c_str(), 1);
  setenv("VEXO_TTY_CLASS_DIR", "/nonexistent", 1);  // no serial ports
  InitParser();
  int found = 0;
  double wall = 0;
  for (auto _ : state) {
    auto t0 = Clk::now();
    found = EnumDevices(false);
    wall += std::chrono::duration<double, std::milli>(Clk::now() - t0).count();
  }
  // Mandated: the discovery's 1500 ms and 1000 ms per gateway (no serial
  // port, no CAN adapter, no EtherCAT slave here).
  state.counters["devices"] = found;
  state.counters["wall_ms"] = wall / double(state.iterations());
  state.counters["pauses_ms"] = 1500 + 1000;
  DeviceTable::RetireAll();
  Retranslators.Clear();
  CloseParser();
}

BENCHMARK(BM_Ethernet_ReadVal)->Iterations(3000)->UseRealTime();
BENCHMARK(BM_Modbus_ReadRegister)->Iterations(3000)->UseRealTime();
BENCHMARK(BM_Ethernet_Stream)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EnumDevices)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

// Started by hand outside a namespace run, the program runs itself again
// inside one (tests/netns/NetnsGuard.cpp, linked in by bench/CMakeLists.txt).
BENCHMARK_MAIN();
