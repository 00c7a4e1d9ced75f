// The remote link against the simulator's transport server (its own
// process), side by side in one run: a ReadVal of a node on a remote
// channel (exports, interpreter, remote Write, the server's bus and drive,
// the receive thread's Read polls, dispatch) in turns with the tightest
// thing a client can do on the same medium (the "base_" figures): a bare
// Write of the same read command to the same kind of node on a second
// channel, whose polling the library has stopped, then Reads until its
// reply is there. Each reports the median and the 99th percentile in
// microseconds, the process's CPU time and context switches per operation
// (bench/RoundTrips.h). Also: the wall
// time of the remote scan stage against its mandated pauses, and the
// process's CPU time over 5 s with one remote channel active and idle, then
// inactive.
//
// Run: build/bench/bench_remote (re-runs itself inside scripts/remote-env,
// which makes the private D-Bus, Avahi and omniNames it needs).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bench/RoundTrips.h"
#include "core/Device.h"
#include "core/DeviceTable.h"
#include "core/Port.h"
#include "discovery/CANEnumerator.h"
#include "discovery/RemoteStage.h"
#include "remote/RemoteCAN.h"
#include "remote/RemoteChannelTable.h"
#include "remote/RemoteOrb.h"
#include "tests/remote/e2e/SimProcess.h"
#include "tests/support/SlotPlacer.h"
#include "vexo.h"

namespace {
double CpuSeconds() {
  rusage u;
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct World {
  World() {
    if (!StartServer(server, {"--remote-channel", "5", "--remote-channel", "5"})) return;
    int next = 0;
    CANPlacer place = SlotPlacer(next, std::string(CAN_FIXTURES) + "/tree*.dev");
    CANEnumerator nodes;
    auto t0 = std::chrono::steady_clock::now();
    int channels = ScanRemoteServer(nodes, place, false);
    stageMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    mandatedMs = 500.0 * (channels > 0 ? channels : 0);
    if (channels < 2 || next < 2) return;
    handle = 1;
    WriteVal(handle, "gain", 1234);
    // The floor's channel: the library stops polling it, so its Reads are
    // the floor's alone.
    RemoteCANChannels.At(1)->Close();
    VexoTransServer::Server_var s = VexoTransServer::Server::_duplicate(RemoteOrb::Server());
    VexoTransServer::ChannelList_var list = s->GetChannels();
    bare = VexoTransServer::Channel::_duplicate(list[1]);
  }
  SimProcess server;
  int handle = -1;
  double stageMs = 0, mandatedMs = 0;
  VexoTransServer::Channel_var bare;
};

World& TheWorld() {
  static World* w = new World;
  return *w;
}

// The floor: the read command to node 5 and Reads until its reply is there.
bool BareReadOnce(VexoTransServer::Channel_ptr channel) {
  VexoTransServer::CANMessage m;
  memset(&m, 0, sizeof m);
  m.id = (13 << 6) | 5;
  m.data[0] = 5;
  m.data[1] = 0x01;
  m.data[2] = 0x23;
  m.length = 3;
  try {
    channel->Write(m);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (std::chrono::steady_clock::now() < deadline) {
      VexoTransServer::CANMessageList_var l = channel->Read();
      for (CORBA::ULong i = 0; i < l->length(); i++)
        if (l[i].length >= 1 && l[i].data[0] == 6 && ((l[i].id >> 3) & 7) == 5) return true;
    }
  } catch (const CORBA::Exception&) {
  }
  return false;
}

void BM_Remote_ReadVal(benchmark::State& state) {
  World& w = TheWorld();
  if (w.handle < 0 || CORBA::is_nil(w.bare)) return state.SkipWithError("no remote node found");
  double v = 0;
  if (!BareReadOnce(w.bare)) return state.SkipWithError("no answer on the floor's channel");
  bench::MeasureBesideBaseline(
      state, [&] { return ReadVal(w.handle, "gain", &v) == 0 && v == 1234; },
      [&] { return BareReadOnce(w.bare); });
}

void BM_Remote_ScanStage(benchmark::State& state) {
  World& w = TheWorld();
  for (auto _ : state) {
  }
  state.counters["stage_ms"] = w.stageMs;
  state.counters["mandated_pauses_ms"] = w.mandatedMs;
}

// The process's CPU time over 5 s while the channel polls an idle server,
// then while it is inactive.
void BM_Remote_IdleCpu(benchmark::State& state) {
  World& w = TheWorld();
  if (w.handle < 0) return state.SkipWithError("no remote node found");
  RemoteCAN* ch = RemoteCANChannels.At(0);
  for (auto _ : state) {
    ch->Open();
    double c0 = CpuSeconds();
    std::this_thread::sleep_for(std::chrono::seconds(5));
    state.counters["active_cpu_ms_per_5s"] = (CpuSeconds() - c0) * 1000;
    ch->Close();
    c0 = CpuSeconds();
    std::this_thread::sleep_for(std::chrono::seconds(5));
    state.counters["inactive_cpu_ms_per_5s"] = (CpuSeconds() - c0) * 1000;
    ch->Open();
  }
}
}  // namespace

BENCHMARK(BM_Remote_ScanStage)->Iterations(1);
BENCHMARK(BM_Remote_ReadVal)->Iterations(2000)->UseRealTime();
BENCHMARK(BM_Remote_IdleCpu)->Iterations(1)->UseRealTime();
BENCHMARK_MAIN();
