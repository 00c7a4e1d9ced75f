// The serial link end to end over pseudo-terminals (which never throttle, so
// these are the library's and the host's costs, not 115200-baud wire time):
// - BM_SerialReadVal: Device::ReadVal through a PortUSB against the drive
//   simulator (vexo-sim, a process of its own) on a pty (interpreter, frame
//   out, simulator, reply frame, the host thread reading its reply), in
//   turns with its floor: the same read frame written by a tight blocking
//   loop on a raw port to the same simulator (the "base_" figures);
// - BM_SerialLinkOnly: the link and the registry without the interpreter,
//   beside the same floor;
// - BM_SerialStreamSim: values the simulator streams (every 1 ms, all
//   parameters of the stream list) as delivered to a host callback;
// - BM_SerialStreamSaturated: a peer that writes numbered values as fast as
//   the line takes them; the callback checks that none is lost.
// Each round trip reports its median, 99th percentile, the CPU time of this
// process per operation in microseconds and its context switches per
// operation (bench/RoundTrips.h). VEXO_BENCH_PEER_CPUS places the
// simulator (bench/ChildProcess.h).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/Device.h"
#include "core/DeviceTable.h"
#include "core/RequestHandler.h"
#include "core/RequestRegistry.h"
#include "platform/Clock.h"
#include "platform/testing/PseudoTerminal.h"
#include "platform/SerialPort.h"
#include "sim/DriveModel.h"
#include "sim/FakeSerialTree.h"
#include "sim/SerialFrontEnd.h"
#include "transport/serial/PortUSB.h"
#include "transport/serial/SerialFrame.h"
#include "vexo.h"
#include "bench/RoundTrips.h"
#include "bench/SimProcess.h"

namespace {

const std::string kPattern = std::string(VEXO_FIXTURES) + "/core_device/tree*.dev";
const std::string kDescription = std::string(VEXO_FIXTURES) + "/core_device/tree.dev";
constexpr int kSlot = 0;

// The fake device folder, made once; port names link to pty slaves.
// Removed (with its folder) when the program ends.
sim::FakeSerialTree& Tree() {
  static sim::FakeSerialTree tree;
  static bool pointed = [] {
    setenv("VEXO_DEV_DIR", tree.DevDir().c_str(), 1);
    setenv("VEXO_TTY_CLASS_DIR", tree.TtyClassDir().c_str(), 1);
    return true;
  }();
  (void)pointed;
  return tree;
}

bool WaitFor(const std::function<bool()>& ready, int timeoutMs = 5000) {
  int64_t deadline = Clock::NowMs() + timeoutMs;
  while (!ready()) {
    if (Clock::NowMs() > deadline) return false;
    Clock::SleepMs(1);
  }
  return true;
}

// A simulated drive on a pty, listed as `portName`.
struct SimDrive {
  explicit SimDrive(const std::string& portName) : frontEnd(model) {
    model.LoadDescription(kDescription);
    model.SetValue("gain", 1234, true);
    ok = frontEnd.Start() && Tree().Add(portName, frontEnd.SlavePath());
  }
  sim::DriveModel model;
  sim::SerialFrontEnd frontEnd;
  bool ok = false;
};

// A device in slot 0 bound to a PortUSB on `portName`.
struct SerialDevice {
  explicit SerialDevice(const std::string& portName) {
    device = new Device(kSlot, kPattern.c_str());
    port = new PortUSB(kSlot, portName.c_str());
    device->BindPort(port);
    DeviceTable::Place(kSlot, device);
    ok = port->Open() == 0;
  }
  ~SerialDevice() { DeviceTable::Retire(kSlot); }
  Device* device;
  PortUSB* port;
  bool ok = false;
};

// The simulator as a process of its own (vexo-sim, two serial drives on
// pseudo-terminals), so the CPU figures are the host's alone. Ends with the
// program.
bench::SimProcess& Sim() {
  static bench::SimProcess s("vexo-bench-serial", [](const std::string& dir) {
    return std::vector<std::string>{"--serial", "2", "--description", kDescription, "--tty-root", dir + "/tty"};
  });
  return s;
}

// The floor: the tight loop a C programmer writes on the same kind of line
// to the same simulator (write the frame, poll, read until the reply frame
// is whole), on the simulator's second drive.
struct BareLoop {
  SerialPort line;
  bool ok = false;
  std::vector<uint8_t> buf = std::vector<uint8_t>(SerialFrame::ReceiveBufferSize);
  int blen = 0;
  BareLoop() { ok = line.Open("ttyUSB1") == SerialPort::Opened && WaitFor([this] { return Once(); }); }
  bool Once() {
    // The read frame of "gain" (address 0x103), as the link sends it.
    static const uint8_t frame[] = {0x01, 0x05, 0x1A, 0x41, 0x1A, 0x43, 0x03};
    if (line.Write(frame, sizeof frame) != sizeof frame) return false;
    Datagram d;
    bool got = false;
    while (!got) {
      if (line.WaitReadable(1000) != SerialPort::Readable) break;
      int room = SerialFrame::ReceiveRoom(&blen, int(buf.size()));
      int n = line.Read(buf.data() + blen, size_t(room));
      if (n > 0) blen += n;
      got = SerialFrame::ExtractFrame(buf.data(), &blen, &d);
    }
    return got && d.address == 0x103;
  }
};

// ReadVal beside the floor, in turns (bench/RoundTrips.h).
void BM_SerialReadVal(benchmark::State& state) {
  if (!Sim().Ok()) return state.SkipWithError("no simulator process");
  SerialDevice dev("ttyUSB0");
  BareLoop bare;
  double v = 0;
  // The first read may come before the drive side listens: tried until one
  // answers.
  if (!dev.ok || !bare.ok || !WaitFor([&] { return dev.device->ReadVal("gain", &v) == 0; }))
    return state.SkipWithError("no simulated drive on a pty");
  double want = v;
  bench::MeasureBesideBaseline(
      state, [&] { return dev.device->ReadVal("gain", &v) == 0 && v == want; }, [&] { return bare.Once(); });
}
BENCHMARK(BM_SerialReadVal)->Iterations(3000)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The link and the registry without the interpreter: a request registered,
// the read command sent through the PortUSB, the reply awaited, as the
// interpreter's READ does it.
struct Taker : Requests::RequestHandler {
  void OnData(int, int, double v, const unsigned char*, int) override { value = v; }
  double value = 0;
};

void BM_SerialLinkOnly(benchmark::State& state) {
  if (!Sim().Ok()) return state.SkipWithError("no simulator process");
  SerialDevice dev("ttyUSB0");
  BareLoop bare;
  double v = 0;
  if (!dev.ok || !bare.ok || !WaitFor([&] { return dev.device->ReadVal("gain", &v) == 0; }))
    return state.SkipWithError("no simulated drive on a pty");
  Taker taker;
  auto send = [&] { return dev.port->SendCommandEx(5, 0x103, 0) == 0; };
  bench::MeasureBesideBaseline(
      state,
      [&] {
        Requests::Request* r = PendingRequests.Register(6, 0x103, &taker, kSlot);
        bool got = dev.port->SendAndWaitReply(r, send, 1000);
        PendingRequests.Remove(r);
        return got;
      },
      [&] { return bare.Once(); });
}
BENCHMARK(BM_SerialLinkOnly)->Iterations(3000)->UseRealTime()->Unit(benchmark::kMicrosecond);

std::atomic<long> gDelivered{0};
std::atomic<long> gLost{0};
std::atomic<int> gLastSeq{-1};

void VEXO_CALLBACK_CONV CountValue(int, int, double, const unsigned char*, int) { gDelivered++; }

void VEXO_CALLBACK_CONV CheckSequence(int, int, double value, const unsigned char*, int) {
  int seq = int(value) & 0x7FFF;
  int last = gLastSeq.exchange(seq);
  if (last >= 0) {
    int gap = (seq - last - 1) & 0x7FFF;
    gLost += gap;
  }
  gDelivered++;
}

void BM_SerialStreamSim(benchmark::State& state) {
  SimDrive drive("ttyUSB2");
  drive.model.SetStreamPeriodMs(1);
  SerialDevice dev("ttyUSB2");
  if (!drive.ok || !dev.ok || !WaitFor([&] { return drive.frontEnd.LinkReady(); })) {
    state.SkipWithError("no simulated drive on a pty");
    return;
  }
  const char* names[] = {"gain", "pos", "ip3", "speed"};
  for (const char* n : names)
    if (AddParamToStream(kSlot + 1, n, CountValue) != 0) state.SkipWithError("stream set-up failed");
  gDelivered = 0;
  int64_t t0 = 0;
  for (auto _ : state) {
    StartStream(kSlot + 1);
    t0 = Clock::NowMicros();
    Clock::SleepMs(2000);
    StopStream(kSlot + 1);
  }
  double seconds = double(Clock::NowMicros() - t0) / 1e6;
  Clock::SleepMs(50);
  state.counters["values_per_s"] = double(gDelivered.load()) / seconds;
  for (const char* n : names) RemoveParamFromStream(kSlot + 1, n);
}
BENCHMARK(BM_SerialStreamSim)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_SerialStreamSaturated(benchmark::State& state) {
  PseudoTerminal peer;
  if (!peer.Open() || !Tree().Add("ttyUSB3", peer.SlavePath())) {
    state.SkipWithError("no pty");
    return;
  }
  SerialDevice dev("ttyUSB3");
  if (!dev.ok || !peer.WaitSlaveRaw(5000)) {
    state.SkipWithError("port did not open");
    return;
  }
  if (AddParamToStream(kSlot + 1, "gain", CheckSequence) != 0) state.SkipWithError("stream set-up failed");
  uint8_t cmd[16];
  peer.Read(cmd, sizeof cmd, 1000);  // the add-to-stream command
  // Numbered values of "gain" (0x103), 15 bits so they stay positive.
  const int kBatch = 256;
  const long kTotal = 400000;
  gDelivered = 0;
  gLost = 0;
  gLastSeq = -1;
  double seconds = 0;
  long missing = 0;
  for (auto _ : state) {
    int64_t t0 = Clock::NowMicros();
    std::vector<uint8_t> out;
    long sent = 0;
    while (sent < kTotal) {
      out.clear();
      for (int i = 0; i < kBatch && sent < kTotal; i++, sent++) {
        uint8_t frame[16];
        uint8_t* c = frame;
        *c++ = 0x01;
        *c++ = 0x06;
        SerialFrame::PutEscaped(c, 0x01);
        SerialFrame::PutEscaped(c, 0x03);
        SerialFrame::PutEscaped(c, int(sent & 0x7FFF));
        SerialFrame::PutEscaped(c, int((sent & 0x7FFF) >> 8));
        *c++ = 0x03;
        out.insert(out.end(), frame, c);
      }
      if (!peer.Write(out.data(), out.size())) {
        state.SkipWithError("peer write failed");
        break;
      }
    }
    WaitFor([&] { return gDelivered.load() >= sent; }, 10000);
    seconds = double(Clock::NowMicros() - t0) / 1e6;
    Clock::SleepMs(50);  // nothing more may come
    missing = sent - gDelivered.load();
  }
  state.counters["values_per_s"] = double(gDelivered.load()) / seconds;
  state.counters["lost"] = double(gLost.load() + missing);
  RemoveParamFromStream(kSlot + 1, "gain");
}
BENCHMARK(BM_SerialStreamSaturated)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
