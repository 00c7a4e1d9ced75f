// Ethernet link against the simulator, inside private network namespaces:
// ReadVal round trips over TCP beside a libmodbus register read on the same
// kind of veth link, ReadVal of a CAN node behind a TCP gateway beside a
// bare relayed frame, streamed values per second, reads from several
// threads, and the wall time of EnumDevices against the pauses the scan
// mandates.
//
// The round-trip, scaling and gateway simulators and the libmodbus servers
// run as processes of their own, each in a drive namespace; the stream and
// scan drives run in this process, each in a drive namespace.
//
// Run by hand it runs itself again inside scripts/netns-run. Figures:
// median_us / p99_us / cpu_us_per_op / switches_per_op (round trips, this
// process's CPU; the floor's as base_*, measured in turns), values_per_s
// and lost (streams; N drives at once), reads_per_s (16 drives from 1 or 4
// host threads; libmodbus on 16 servers as base_*), devices / missing /
// wall_ms / pauses_ms (scan).
#include <benchmark/benchmark.h>
#include <modbus/modbus.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <netinet/tcp.h>
#include <netinet/in.h>
#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "core/CANAddress.h"
#include "core/DeviceTable.h"
#include "ethercat/EtherCATDispatchers.h"
#include "bench/Percentiles.h"
#include "platform/testing/NetNamespace.h"
#include "sim/CanBus.h"
#include "sim/CanDrive.h"
#include "sim/DriveModel.h"
#include "sim/EthernetFrontEnd.h"
#include "sim/UdpResponder.h"
#include "transport/can/CANId.h"
#include "transport/can/RetranslatorList.h"
#include "vexo.h"
#include "bench/ChildProcess.h"
#include "bench/RoundTrips.h"
#include "bench/TempDir.h"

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

constexpr int kStreamParams = 32;

// A temporary description file: the fixture's parameters plus n stream
// parameters s0 .. s(n-1) at 0x0400 + i. Its folder goes when the program
// ends.
std::string MakeDeviceDir(int n) {
  static bench::TempDir dir("vexo-bench-eth");
  static bool written = [&] {
    std::ifstream in(RepoPath("tests/fixtures/ethernet/tree.dev"));
    std::ofstream out(dir.Path() + "/tree.dev");
    out << in.rdbuf();
    for (int i = 0; i < n; i++) {
      char addr[16];
      snprintf(addr, sizeof addr, "0x%04X", 0x400 + i);
      out << "NAME=s" << i << "\nADDR=" << addr << "\nSERVICE=0\nREADONLY=0\nBITS=16\nSTEP=0\nMACROS=0\n";
    }
    return true;
  }();
  (void)written;
  return dir.Path();
}

// A peer program inside a drive namespace of its own (netns-drive exec).
std::unique_ptr<bench::ChildProcess> InNamespace(const std::string& ns, std::vector<std::string> argv) {
  argv.insert(argv.begin(), {getenv("VEXO_NETNS_DRIVE"), "exec", ns});
  return std::make_unique<bench::ChildProcess>(argv);
}

// After the drives stop streaming, what the sockets still hold keeps
// arriving: waits until total() has not changed for 300 ms (at most 60 s)
// and returns it, so every value sent is counted and the links are quiet
// before the next benchmark (a scan among them) starts.
long Drained(const std::function<long()>& total) {
  long last = -1;
  for (int k = 0; k < 200 && total() != last; k++) {
    last = total();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  return total();
}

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

// The floor: libmodbus's register read in a tight loop, against a libmodbus
// server that runs as a process of its own in a drive namespace.
class ModbusLoop {
 public:
  ModbusLoop() {
    static bool made = MakeDriveNamespace("mb", "10.77.0.32");
    if (!made) return;
    static auto server = InNamespace("mb", {VEXO_MODBUS_SERVER, "1502"});
    client_ = modbus_new_tcp("10.77.0.32", 1502);
    ok_ = client_ && bench::WaitUntil([&] { return modbus_connect(client_) == 0; });
  }
  ~ModbusLoop() {
    if (!client_) return;
    modbus_close(client_);
    modbus_free(client_);
  }
  bool Ok() const { return ok_; }
  bool Once() {
    uint16_t reg = 0;
    return modbus_read_registers(client_, 0, 1, &reg) == 1 && reg == 321;
  }

 private:
  modbus_t* client_ = nullptr;
  bool ok_ = false;
};

// ReadVal against the simulator as a process of its own in its drive
// namespace, the same placement as the libmodbus server, in turns with the
// libmodbus read (the "base_" figures, bench/RoundTrips.h).
void BM_Ethernet_ReadVal(benchmark::State& state) {
  static bool made = MakeDriveNamespace("rv", "10.77.0.31");
  if (!made) return state.SkipWithError("drive namespace");
  static bench::TempDir dir("vexo-bench-eth-rv");
  static auto sim = InNamespace("rv", {VEXO_SIM_PROGRAM, "--ethernet", "10.77.0.31", "--description",
                                       MakeDeviceDir(kStreamParams) + "/tree.dev", "--env-file", dir.Path() + "/env"});
  if (!bench::WaitUntil([] { return access((dir.Path() + "/env").c_str(), R_OK) == 0; }))
    return state.SkipWithError("simulator process");
  ModbusLoop modbus;
  if (!modbus.Ok()) return state.SkipWithError("modbus connect");
  setenv("VEXO_DEVICE_DIR", MakeDeviceDir(kStreamParams).c_str(), 1);
  DeviceTable::RetireAll();
  AddDevice("10.77.0.31");
  double v = 0;
  if (!bench::WaitUntil([&] { return OpenPort(1) == 0 && ReadVal(1, "gain", &v) == 0; }))
    return state.SkipWithError("OpenPort");
  double want = v;
  bench::MeasureBesideBaseline(
      state, [&] { return ReadVal(1, "gain", &v) == 0 && v == want; }, [&] { return modbus.Once(); });
  ClosePort(1);
  DeviceTable::RetireAll();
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
    long inWindow = delivered.load();
    seconds += std::chrono::duration<double>(Clk::now() - t0).count();
    StopStream(1);
    long all = Drained([] { return delivered.load(); });
    got += inWindow;
    sent += drive.tcp->StreamRepliesSent() - sent0 - (all - inWindow);
  }
  state.counters["values_per_s"] = double(got) / seconds;
  state.counters["lost"] = double(sent - got);
  for (int i = 0; i < kStreamParams; i++) RemoveParamFromStream(1, ("s" + std::to_string(i)).c_str());
  ClosePort(1);
  DeviceTable::RetireAll();
}

// Scaling across devices: N drives (each its own namespace and TCP link)
// stream at once; the figure is the values all of them deliver per second,
// and none may be lost. One counter per slot, so the callbacks of different
// links share no cache line.
struct alignas(64) SlotCount {
  std::atomic<long> n{0};
};
SlotCount perSlot[DeviceTable::Slots];
void OnStreamSlot(int slot, int, double, const unsigned char*, int) {
  if (slot >= 0 && slot < DeviceTable::Slots) perSlot[slot].n.fetch_add(1, std::memory_order_relaxed);
}

// One streaming drive of the scaling benchmark: the simulator as a process
// of its own in its drive namespace, streaming its list 12 times a
// millisecond once asked.
struct ScaleSim {
  std::string address;
  std::string stats;
  std::unique_ptr<bench::ChildProcess> process;
  // Stream replies the drive has sent so far (or -1) and the simulator's
  // CPU time in microseconds.
  long Sent(long* cpuUs = nullptr) {
    unlink(stats.c_str());
    process->Signal(SIGUSR2);
    long n = -1, cpu = 0;
    bench::WaitUntil([&] {
      std::ifstream f(stats);
      std::string key, cpuKey;
      return bool(f >> key >> n >> cpuKey >> cpu);
    });
    if (cpuUs) *cpuUs = cpu;
    return n;
  }
};

constexpr int kScaleDrives = 16;

// Drive i (0 to 15) of the scaling benchmarks, started on first use.
ScaleSim* ScaleDrive(int i) {
  static bench::TempDir dir("vexo-bench-eth-scale");
  static ScaleSim sims[kScaleDrives];
  static bool up[kScaleDrives];
  if (i < 0 || i >= kScaleDrives) return nullptr;
  if (!up[i]) {
    std::string ns = "sn" + std::to_string(i);
    ScaleSim& s = sims[i];
    s.address = "10.77.0." + std::to_string(50 + i);
    s.stats = dir.Path() + "/stats" + std::to_string(i);
    std::string env = dir.Path() + "/env" + std::to_string(i);
    if (!MakeDriveNamespace(ns, s.address)) return nullptr;
    s.process = InNamespace(ns, {VEXO_SIM_PROGRAM, "--ethernet", s.address, "--description",
                                 MakeDeviceDir(kStreamParams) + "/tree.dev", "--stream-ms", "1", "--stream-burst", "12",
                                 "--env-file", env, "--stats-file", s.stats});
    up[i] = bench::WaitUntil([&] { return access(env.c_str(), R_OK) == 0; });
  }
  return up[i] ? &sims[i] : nullptr;
}

void BM_Ethernet_StreamDrives(benchmark::State& state) {
  const int n = int(state.range(0));
  setenv("VEXO_DEVICE_DIR", MakeDeviceDir(kStreamParams).c_str(), 1);
  for (int i = 0; i < n; i++)
    if (!ScaleDrive(i)) return state.SkipWithError("simulator process");
  // As a host starts: InitParser opens an EtherCAT master on every network
  // adapter, those that carry the streams included.
  InitParser();
  DeviceTable::RetireAll();
  std::vector<int> handles;
  for (int i = 0; i < n; i++) {
    ScaleSim* d = ScaleDrive(i);
    AddDevice(d->address.c_str());
    int h = i + 1;  // the lowest free slot of an empty table
    if (OpenPort(h) != 0) return state.SkipWithError("OpenPort");
    handles.push_back(h);
    for (int k = 0; k < kStreamParams; k++) AddParamToStream(h, ("s" + std::to_string(k)).c_str(), &OnStreamSlot);
  }
  double seconds = 0, hostCpuUs = 0;
  long got = 0, sent = 0, simCpuUs = 0;
  for (auto _ : state) {
    for (auto& c : perSlot) c.n = 0;
    std::vector<long> sent0, simCpu0 = std::vector<long>(size_t(n));
    for (int i = 0; i < n; i++) sent0.push_back(ScaleDrive(i)->Sent(&simCpu0[size_t(i)]));
    double cpu0 = bench::ProcessCpuMicros();
    auto total = [] {
      long t = 0;
      for (auto& c : perSlot) t += c.n.load();
      return t;
    };
    auto t0 = Clk::now();
    for (int h : handles) StartStream(h);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    // The rate counts what arrived while the drives streamed.
    long inWindow = total();
    seconds += std::chrono::duration<double>(Clk::now() - t0).count();
    hostCpuUs += bench::ProcessCpuMicros() - cpu0;
    for (int h : handles) StopStream(h);
    long delivered = Drained(total);
    got += inWindow;
    for (int i = 0; i < n; i++) {
      long simCpu = 0;
      sent += ScaleDrive(i)->Sent(&simCpu) - sent0[size_t(i)];
      simCpuUs += simCpu - simCpu0[size_t(i)];
    }
    sent -= delivered - inWindow;  // lost counts against everything delivered
  }
  state.counters["values_per_s"] = double(got) / seconds;
  state.counters["lost"] = double(sent - got);
  // Where the cores went: this process (the library) per value in the
  // window, and the simulators per value (over the window and the drain).
  state.counters["host_cpu_us_per_value"] = hostCpuUs / double(got);
  state.counters["sim_cpu_us_per_value"] = double(simCpuUs) / double(sent);
  for (int h : handles) {
    for (int k = 0; k < kStreamParams; k++) RemoveParamFromStream(h, ("s" + std::to_string(k)).c_str());
    ClosePort(h);
  }
  DeviceTable::RetireAll();
}

// The floor of the 16-drive reads: a libmodbus server beside each
// simulator (its own process, in the same drive namespace), read by
// libmodbus in the same pattern: thread t takes drives t, t + threads, ...
class ModbusFleet {
 public:
  ModbusFleet() {
    for (int i = 0; i < kScaleDrives; i++) {
      if (!ScaleDrive(i)) return;
      servers_.push_back(InNamespace("sn" + std::to_string(i), {VEXO_MODBUS_SERVER, "1502"}));
      modbus_t* c = modbus_new_tcp(ScaleDrive(i)->address.c_str(), 1502);
      clients_.push_back(c);
      if (!c || !bench::WaitUntil([&] { return modbus_connect(c) == 0; })) return;
    }
    ok_ = true;
  }
  ~ModbusFleet() {
    for (modbus_t* c : clients_) {
      if (!c) continue;
      modbus_close(c);
      modbus_free(c);
    }
  }
  bool Ok() const { return ok_; }
  // One register read on drive i (each client is used by one thread at a time).
  bool Read(int i) {
    uint16_t reg = 0;
    return modbus_read_registers(clients_[size_t(i)], 0, 1, &reg) == 1 && reg == 321;
  }

 private:
  std::vector<std::unique_ptr<bench::ChildProcess>> servers_;
  std::vector<modbus_t*> clients_;
  bool ok_ = false;
};

// Scaling across devices: ReadVal on 16 drives, from one host thread or
// from 4 (each on its own four devices); the figure is reads per second,
// beside the same reads done by libmodbus on 16 servers placed the same
// way (base_*), in turns, so that the machine's own limit on concurrent
// round trips shows.
void BM_Ethernet_ReadValThreads(benchmark::State& state) {
  const int threads = int(state.range(0));
  constexpr int kDevices = kScaleDrives;
  for (int i = 0; i < kDevices; i++)
    if (!ScaleDrive(i)) return state.SkipWithError("simulator process");
  static ModbusFleet fleet;
  if (!fleet.Ok()) return state.SkipWithError("libmodbus servers");
  setenv("VEXO_DEVICE_DIR", MakeDeviceDir(kStreamParams).c_str(), 1);
  DeviceTable::RetireAll();
  std::vector<int> handles;
  for (int i = 0; i < kDevices; i++) {
    AddDevice(ScaleDrive(i)->address.c_str());
    int h = i + 1;  // the lowest free slot of an empty table
    if (OpenPort(h) != 0) return state.SkipWithError("OpenPort");
    handles.push_back(h);
  }
  constexpr int kReadsPerDevice = 125;  // per block; 4 blocks of each side
  std::atomic<long> failures{0};
  struct Side {
    double seconds = 0, cpuUs = 0, switches = 0;
    long reads = 0;
  } lib, floor;
  // Runs one block of reads of every device, split over the threads.
  auto block = [&](Side& side, const std::function<bool(int)>& read) {
    auto t0 = Clk::now();
    double cpu0 = bench::ProcessCpuMicros(), csw0 = bench::ProcessSwitches();
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; t++) {
      pool.emplace_back([&, t] {
        for (int k = 0; k < kReadsPerDevice; k++)
          for (int i = t; i < kDevices; i += threads)
            if (!read(i)) failures++;
      });
    }
    for (auto& th : pool) th.join();
    side.seconds += std::chrono::duration<double>(Clk::now() - t0).count();
    side.cpuUs += bench::ProcessCpuMicros() - cpu0;
    side.switches += bench::ProcessSwitches() - csw0;
    side.reads += long(kDevices) * kReadsPerDevice;
  };
  for (auto _ : state) {
    for (int round = 0; round < 4; round++) {
      block(lib, [&](int i) {
        double v = 0;
        return ReadVal(handles[size_t(i)], "gain", &v) == 0;
      });
      block(floor, [&](int i) { return fleet.Read(i); });
    }
  }
  state.counters["reads_per_s"] = double(lib.reads) / lib.seconds;
  state.counters["cpu_us_per_read"] = lib.cpuUs / double(lib.reads);
  state.counters["switches_per_read"] = lib.switches / double(lib.reads);
  state.counters["base_reads_per_s"] = double(floor.reads) / floor.seconds;
  state.counters["base_cpu_us_per_read"] = floor.cpuUs / double(floor.reads);
  state.counters["base_switches_per_read"] = floor.switches / double(floor.reads);
  state.counters["failures"] = double(failures.load());
  for (int h : handles) ClosePort(h);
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
  constexpr int kExpected = 2;  // the plain drive and the node behind the gateway
  int found = 0, fewest = 1 << 30;
  long missing = 0;
  double wall = 0;
  for (auto _ : state) {
    auto t0 = Clk::now();
    found = EnumDevices(false);
    if (found < kExpected) missing += kExpected - found;
    fewest = std::min(fewest, found);
    wall += std::chrono::duration<double, std::milli>(Clk::now() - t0).count();
  }
  // Mandated: the discovery's 1500 ms, 1000 ms per gateway, and up to
  // 1000 ms of slave counting on each network adapter, one after the other
  // (no serial port, no CAN adapter, no EtherCAT slave here: a count that
  // nothing answers lasts its whole bound).
  // Every drive must be found in every iteration (the drives of the other
  // benchmarks are not up yet: this one runs first).
  state.counters["devices"] = found;
  state.counters["fewest"] = fewest;
  state.counters["missing"] = double(missing);
  state.counters["wall_ms"] = wall / double(state.iterations());
  state.counters["ecat_adapters"] = double(EtherCATDispatchers.size());
  state.counters["pauses_ms"] = 1500 + 1000 + 1000 * double(EtherCATDispatchers.size());
  DeviceTable::RetireAll();
  Retranslators.Clear();
  CloseParser();
}

// A gateway drive relaying CAN node 3, the simulator as a process of its
// own in a drive namespace; started once, true when it is up.
bool GatewaySim(const std::string& ns, const std::string& address) {
  static bench::TempDir dir("vexo-bench-eth-gw");
  static std::vector<std::unique_ptr<bench::ChildProcess>> sims;
  const std::string env = dir.Path() + "/env-" + ns;
  if (access(env.c_str(), R_OK) == 0) return true;
  if (!MakeDriveNamespace(ns, address)) return false;
  sims.push_back(InNamespace(ns, {VEXO_SIM_PROGRAM, "--ethernet", address, "--ethernet-gateway", "3", "--description",
                                  MakeDeviceDir(kStreamParams) + "/tree.dev", "--env-file", env}));
  return bench::WaitUntil([&] { return access(env.c_str(), R_OK) == 0; });
}

// The floor of a read behind a TCP gateway: the relayed read frame of node
// 3's "gain" written to a gateway drive of its own and the relayed reply
// read back, by a blocking loop on the TCP socket.
class GatewayLoop {
 public:
  explicit GatewayLoop(const char* address) {
    CANPacket read{};
    read.id = EncodeCANId(CANAddress{0, 3, uint16_t(kCANFunctionCommand)});
    read.len = 7;
    const uint8_t data[] = {5, 0x01, 0x23, 0, 0, 0, 0};  // as the library sends a read
    memcpy(read.data, data, sizeof data);
    frame_ = sim::EthernetFrontEnd::Frame(sim::EthernetFrontEnd::RelayedMessage(0x16, read));
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(sim::EthernetFrontEnd::DefaultPort));
    a.sin_addr.s_addr = inet_addr(address);
    int one = 1;
    // A gateway that stops answering ends the loop instead of holding it.
    timeval limit{1, 0};
    ok_ = fd_ >= 0 && setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0 &&
          setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) == 0 &&
          setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) == 0 &&
          connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && Once();
  }
  ~GatewayLoop() {
    if (fd_ >= 0) close(fd_);
  }
  bool Ok() const { return ok_; }
  // One relayed frame out, the relayed reply (0x17) in, up to its end.
  bool Once() {
    if (send(fd_, frame_.data(), frame_.size(), MSG_NOSIGNAL) != ssize_t(frame_.size())) return false;
    uint8_t in[64];
    size_t got = 0;
    while (got == 0 || in[got - 1] != 0x03) {
      if (got == sizeof in) return false;
      ssize_t n = recv(fd_, in + got, sizeof in - got, 0);
      if (n <= 0) return false;
      got += size_t(n);
    }
    return got > 2 && in[0] == 0x01 && in[1] == 0x17;
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
  std::vector<uint8_t> frame_;
};

// ReadVal of a CAN node behind a TCP gateway (carrier connection, the
// gateway's thread, dispatch), found by a scan, beside its floor in turns.
// Both gateways are simulator processes of their own, the floor's started
// after the scan so that no carrier holds its one connection.
void BM_Ethernet_Gateway_ReadVal(benchmark::State& state) {
  if (!GatewaySim("gw", "10.77.0.37")) return state.SkipWithError("gateway simulator");
  setenv("VEXO_DEVICE_DIR", MakeDeviceDir(kStreamParams).c_str(), 1);
  setenv("VEXO_TTY_CLASS_DIR", "/nonexistent", 1);
  InitParser();
  int handle = -1;
  for (int h = 1, n = EnumDevices(false); h <= n; h++) {
    char name[256] = {};
    GetPortName(h, name);
    if (std::string(name) == "CAN.3 on 10.77.0.37") handle = h;
  }
  double v = 0;
  if (handle < 0 || OpenPort(handle) != 0 || ReadVal(handle, "gain", &v) != 0) {
    state.SkipWithError("node behind the gateway");
  } else if (!GatewaySim("gf", "10.77.0.38")) {
    state.SkipWithError("floor's gateway simulator");
  } else {
    GatewayLoop floor("10.77.0.38");
    double want = v;
    if (!floor.Ok())
      state.SkipWithError("floor's gateway");
    else
      bench::MeasureBesideBaseline(
          state, [&] { return ReadVal(handle, "gain", &v) == 0 && v == want; }, [&] { return floor.Once(); });
  }
  DeviceTable::RetireAll();
  Retranslators.Clear();
  CloseParser();
}

BENCHMARK(BM_EnumDevices)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ethernet_Gateway_ReadVal)->Iterations(2000)->UseRealTime();
BENCHMARK(BM_Ethernet_ReadVal)->Iterations(3000)->UseRealTime();
BENCHMARK(BM_Ethernet_Stream)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ethernet_StreamDrives)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ethernet_ReadValThreads)->Arg(1)->Arg(4)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

// Started by hand outside a namespace run, the program runs itself again
// inside one (tests/netns/NetnsGuard.cpp, linked in by bench/CMakeLists.txt).
BENCHMARK_MAIN();
