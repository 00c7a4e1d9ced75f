// Frames reaching the simulator's EtherCAT slave segment: datagrams are
// processed only within the frame, whatever their fields say.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "sim/DriveModel.h"
#include "sim/EtherCATSlaveSegment.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static sim::DriveModel* a = new sim::DriveModel();
  static sim::DriveModel* b = new sim::DriveModel();
  static sim::EtherCATSlaveSegment* segment = new sim::EtherCATSlaveSegment({a, b});
  std::vector<uint8_t> frame(data, data + size);
  std::vector<uint8_t> out = segment->Process(frame.data(), frame.size());
  if (!out.empty() && out.size() != size) __builtin_trap();
  return 0;
}
