// EtherCAT against the simulator's slave segment on a veth pair, inside
// private network namespaces: a ReadVal over the VoE mailbox beside the
// tightest loop a C programmer would write on the same veth pair (one FPRD
// frame sent with libpcap and waited for on the same handle), the datagram
// round trips one ReadVal takes, and the process's CPU time over 5 s while
// idle after a scan with no slave open.
//
// Run by hand it runs itself again inside scripts/netns-run; its output
// carries the master's diagnostic lines (grep -v 'SM status\|^[0-9a-f ]*$').
// Figures:
// p50_us / p99_us, datagrams (per ReadVal), us_per_datagram,
// cpu_us_per_op_with_slaves (this process, the simulated slaves included),
// cpu_ms.
#include <benchmark/benchmark.h>
#include <pcap/pcap.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ethercat/DispatcherEtherCAT.h"
#include "ethercat/ParamReader.h"
#include "bench/Percentiles.h"
#include "bench/RoundTrips.h"
#include "platform/testing/NetNamespace.h"
#include "sim/DriveModel.h"
#include "sim/EtherCATSlaveSegment.h"
#include "vexo.h"

namespace {

using Clk = std::chrono::steady_clock;

std::string RepoPath(const char* rel) {
  std::string here = __FILE__;
  return here.substr(0, here.rfind("/bench/")) + "/" + rel;
}

struct Segment {
  sim::DriveModel model;
  std::unique_ptr<sim::EtherCATSlaveSegment> segment;
  bool ok = false;
  Segment() {
    std::string cmd = std::string(getenv("VEXO_NETNS_DRIVE")) + " ecat ec1";
    if (system(cmd.c_str()) != 0) return;
    model.LoadDescription(RepoPath("tests/fixtures/ethernet/tree.dev"));
    segment = std::make_unique<sim::EtherCATSlaveSegment>(std::vector<sim::DriveModel*>{&model});
    NetNamespace inside("ec1");
    ok = inside.Entered() && segment->Start("eth0");
  }
};

Segment* TheSegment() {
  static Segment* s = [] {
    auto* seg = new Segment();
    setenv("VEXO_DEVICE_DIR", RepoPath("tests/fixtures/ethernet").c_str(), 1);
    InitParser();
    EnumDevices(false);
    return seg;
  }();
  return s;
}

void BM_ReadVal(benchmark::State& state) {
  Segment* seg = TheSegment();
  if (!seg->ok || OpenPort(1) != 0) {
    state.SkipWithError("no EtherCAT slave");
    return;
  }
  double v;
  for (int i = 0; i < 50; i++) ReadVal(1, "gain", &v);
  std::vector<double> us;
  long frames0 = seg->segment->FramesAnswered();
  double cpu0 = bench::ProcessCpuMicros();
  for (auto _ : state) {
    auto t0 = Clk::now();
    if (ReadVal(1, "gain", &v) != 0) state.SkipWithError("ReadVal failed");
    us.push_back(std::chrono::duration<double, std::micro>(Clk::now() - t0).count());
  }
  // The slave segment runs in this process: its threads are counted too.
  state.counters["cpu_us_per_op_with_slaves"] = (bench::ProcessCpuMicros() - cpu0) / double(us.size());
  long frames = seg->segment->FramesAnswered() - frames0;
  ClosePort(1);
  Percentiles(state, us);
  double perRead = double(frames) / double(us.size());
  state.counters["datagrams"] = perRead;
  state.counters["us_per_datagram"] = us[us.size() / 2] / perRead;
}
BENCHMARK(BM_ReadVal)->Iterations(3000)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The baseline: one FPRD of the AL status sent on e-ec1 and its return
// taken from the same immediate-mode handle, back to back.
void BM_BareDatagram(benchmark::State& state) {
  Segment* seg = TheSegment();
  char err[PCAP_ERRBUF_SIZE];
  pcap_t* p = pcap_create("e-ec1", err);
  if (!seg->ok || !p || pcap_set_immediate_mode(p, 1) || pcap_set_timeout(p, 1) || pcap_set_snaplen(p, 256) ||
      pcap_activate(p) < 0) {
    state.SkipWithError("no capture handle");
    return;
  }
  pcap_setdirection(p, PCAP_D_IN);  // only the returning frame wakes the loop
  unsigned char frame[60] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFC, 0x75, 0x16, 0x56, 0xDA, 0x97, 0x88, 0xA4,
                             0x0E, 0x10, 0x04, 0x00, 0x01, 0x00, 0x30, 0x01, 0x02, 0x00};
  std::vector<double> us;
  for (auto _ : state) {
    auto t0 = Clk::now();
    pcap_sendpacket(p, frame, sizeof frame);
    for (;;) {
      pcap_pkthdr* h;
      const u_char* b;
      int r = pcap_next_ex(p, &h, &b);
      if (r < 0) break;
      if (r == 1 && h->caplen >= 14 && b[6] != 0xFC && b[12] == 0x88) break;
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clk::now() - t0).count());
  }
  pcap_close(p);
  Percentiles(state, us);
}
BENCHMARK(BM_BareDatagram)->Iterations(3000)->Unit(benchmark::kMicrosecond)->UseRealTime();

std::atomic<long> streamed{0};
void OnStreamed(int, int, double, const unsigned char*, int) { streamed++; }

// Streamed values from one slave: a stream of the fixture's "gain" at the
// model's 1 ms period with bursts of 1, 40 and 200 values (the last offers
// more than the mailbox carries: values per second then is the mailbox's
// capacity); after the stop every value queued at the slave must have
// reached the callback.
void BM_Stream(benchmark::State& state) {
  Segment* seg = TheSegment();
  if (!seg->ok || OpenPort(1) != 0) {
    state.SkipWithError("no EtherCAT slave");
    return;
  }
  sim::EtherCATSlave& slave = seg->segment->Slave(0);
  seg->model.SetStreamPeriodMs(1);
  seg->model.SetStreamBurst(int(state.range(0)));
  AddParamToStream(1, "gain", &OnStreamed);
  for (auto _ : state) {
    streamed = 0;
    long queued0 = slave.Queued();
    auto t0 = Clk::now();
    StartStream(1);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    StopStream(1);
    auto end = Clk::now() + std::chrono::seconds(5);
    while (slave.Pending() > 0 && Clk::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    double s = std::chrono::duration<double>(Clk::now() - t0).count();
    long queued = slave.Queued() - queued0 - 2;  // the start and stop commands' replies are none; a margin
    state.counters["values_per_s"] = double(streamed.load()) / s;
    // lost: queued at the slave but never delivered; overflow: more offered
    // than the mailbox carries, dropped by the simulated slave's queue.
    state.counters["lost"] = double(std::max(0L, queued - streamed.load()));
    state.counters["overflow"] = double(slave.Dropped());
  }
  RemoveParamFromStream(1, "gain");
  ClosePort(1);
  seg->model.SetStreamBurst(1);
  seg->model.SetStreamPeriodMs(10);
}
BENCHMARK(BM_Stream)->Arg(1)->Arg(40)->Arg(200)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// One library transaction (an FPRD of the AL status through a master of its
// own on e-ec1): the receive thread's hand-over without the mailbox.
void BM_Transaction(benchmark::State& state) {
  Segment* seg = TheSegment();
  if (!seg->ok) {
    state.SkipWithError("no EtherCAT slave");
    return;
  }
  DispatcherEtherCAT master("e-ec1");
  ParamReader status(&master, 1, 0x0130, 2);
  std::vector<double> us;
  for (auto _ : state) {
    auto t0 = Clk::now();
    status.Run();
    if (status.error) state.SkipWithError("no answer");
    us.push_back(std::chrono::duration<double, std::micro>(Clk::now() - t0).count());
  }
  master.Retire();
  Percentiles(state, us);
}
BENCHMARK(BM_Transaction)->Iterations(3000)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The process's CPU time (user and system, all threads) over 5 s of sleep.
void CountIdleCpu(benchmark::State& state) {
  auto ms = [] {
    rusage r;
    getrusage(RUSAGE_SELF, &r);
    return (r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1000.0 + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1000.0;
  };
  for (auto _ : state) {
    double before = ms();
    std::this_thread::sleep_for(std::chrono::seconds(5));
    state.counters["cpu_ms"] = ms() - before;
  }
}

// After a scan, no slave open (the simulator's threads in this process are
// counted too).
void BM_IdleCpu(benchmark::State& state) {
  TheSegment();
  CountIdleCpu(state);
}
BENCHMARK(BM_IdleCpu)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same with the slave's port open: the mailbox thread polls it for
// reports all the while, and the receive thread must not spin between polls.
void BM_IdleCpuOpenSlave(benchmark::State& state) {
  Segment* seg = TheSegment();
  if (!seg->ok || OpenPort(1) != 0) {
    state.SkipWithError("no EtherCAT slave");
    return;
  }
  long frames0 = seg->segment->FramesAnswered();
  CountIdleCpu(state);
  state.counters["datagrams"] = double(seg->segment->FramesAnswered() - frames0);
  ClosePort(1);
}
BENCHMARK(BM_IdleCpuOpenSlave)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
