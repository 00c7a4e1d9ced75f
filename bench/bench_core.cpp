// The core's own costs: a ReadVal whose reply comes at once from another
// thread (interpreter, registry, event wake-up), one reply dispatched with
// 1, 10 and 100 requests registered, and the conversion of a streamed value.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "core/Device.h"
#include "core/DeviceTable.h"
#include "core/ExternalHandler.h"
#include "core/RequestHandler.h"
#include "core/RequestRegistry.h"
#include "tests/support/TestPort.h"
#include "vexo.h"

namespace {

const std::string kPattern = std::string(VEXO_FIXTURES) + "/core_device/tree*.dev";

// Builds device 0 from the fixture pattern, binds it to a TestPort whose replies come from the
// FakeDrive, and places it in slot 0 of DeviceTable; the destructor retires every placed device,
// so only one Bound may live at a time.
struct Bound {
  Bound() {
    device = new Device(0, kPattern.c_str());
    port = new TestPort(0);
    device->BindPort(port);
    DeviceTable::Place(0, device);
    port->SetResponder(drive.Responder());
    port->spin = true;
    drive.Set(0x103, 1234);
  }
  ~Bound() { DeviceTable::RetireAll(); }
  FakeDrive drive;
  Device* device;
  TestPort* port;
};

void BM_ReadVal(benchmark::State& state) {
  Bound b;
  double v = 0;
  for (auto _ : state) {
    // A nonzero return marks the run as failed instead of timing a broken read.
    if (ReadVal(1, "gain", &v) != 0) state.SkipWithError("read failed");
    b.port->ClearOps();
  }
}
BENCHMARK(BM_ReadVal)->UseRealTime();

struct Sink : Requests::RequestHandler {
  void OnData(int, int, double v, const unsigned char*, int) override { sum += v; }
  double sum = 0;
};

// Registers range(0) type-6 requests at consecutive addresses, e.g. 10 gives 0x1000 to 0x1009, and
// the reply targets the last of them, 0x1009.
void BM_DispatchReply(benchmark::State& state) {
  Sink sink;
  std::vector<Requests::Request*> regs;
  for (int i = 0; i < state.range(0); i++)
    regs.push_back(PendingRequests.Register(6, 0x1000 + i, &sink, 0));
  Datagram d;
  d.type = 6;
  d.address = 0x1000 + int(state.range(0)) - 1;  // the last one matches
  d.value = 1;
  for (auto _ : state) DispatchReply(0, d, nullptr);
  for (auto* r : regs) PendingRequests.Remove(r);
  // Keeps the sink's accumulated sum observable so the dispatch work is not optimized away.
  benchmark::DoNotOptimize(sink.sum);
}
BENCHMARK(BM_DispatchReply)->Arg(1)->Arg(10)->Arg(100);

void VEXO_CALLBACK_CONV Ignore(int, int, double, const unsigned char*, int) {}

void BM_StreamConversion(benchmark::State& state) {
  Bound b;
  // The registration lasts only for this benchmark; the reply at 0x210 then goes through stream
  // conversion to the no-op callback.
  AddParamToStream(1, "speed", Ignore);
  Datagram d;
  d.type = 6;
  d.address = 0x210;
  d.value = 155;
  for (auto _ : state) DispatchReply(0, d, nullptr);
  RemoveParamFromStream(1, "speed");
}
BENCHMARK(BM_StreamConversion);

}  // namespace

BENCHMARK_MAIN();
