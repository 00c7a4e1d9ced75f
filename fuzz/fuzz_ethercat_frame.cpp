// Received frames as the capture hands them to the master: whatever the
// length fields, working counters or more-datagrams chain say, the walk
// reads only the captured bytes and hands the consumer only whole payloads.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "ethercat/DispatcherEtherCAT.h"
#include "ethercat/RequestConsumer.h"

namespace {
class Sink : public RequestConsumer {
 public:
  using RequestConsumer::RequestConsumer;
  void OnResponse(uint16_t, const uint8_t* data, uint16_t len) override {
    for (uint16_t i = 0; i < len; i++) sum += data[i];
  }
  void OnError() override { errors++; }
  unsigned sum = 0;
  unsigned errors = 0;
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static DispatcherEtherCAT* master = new DispatcherEtherCAT("");
  static Sink* sink = new Sink(master);
  master->SetConsumer(sink);
  std::vector<uint8_t> frame(data, data + size);  // exact size: a read past it is caught
  master->OnCapturedFrame(frame.data(), frame.size());
  master->ProcessFrame(frame.data(), frame.size());
  master->ClearConsumer();
  return 0;
}
