// Answers to the CAN probe (value replies for address 53) of any value, in
// any number and order, reach the node enumerator through the request
// registry as a CAN receive thread hands them over: only node numbers 1 to
// 127 are kept, each once, and they come out sorted.
#include <cstdint>
#include <cstring>
#include <set>
#include <vector>

#include "core/Datagram.h"
#include "core/RequestRegistry.h"
#include "discovery/CANEnumerator.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CANEnumerator e;
  e.Register();
  std::set<int> expected;
  for (size_t at = 0; at + 4 <= size; at += 4) {
    Datagram d;
    d.type = 6;
    d.address = CANEnumerator::ProbeAddress;
    int32_t v;
    memcpy(&v, data + at, 4);
    // The value as a 16-bit reply carries it (what a CAN answer decodes to),
    // or whole.
    d.value = (v & 1) ? v : int16_t(v >> 1);
    DispatchReply(256, d, nullptr);
    if (d.value >= 1 && d.value <= 127) expected.insert(d.value);
    // A fraction truncates toward zero, as the registry's doubles may carry.
    e.OnData(-1, CANEnumerator::ProbeAddress, double(d.value) + 0.75, nullptr, 0);
  }
  std::vector<int> ids = e.Sort();
  if (ids.size() != expected.size() || e.Count() != int(ids.size())) __builtin_trap();
  int previous = 0;
  for (int n : ids) {
    if (n < 1 || n > 127 || n <= previous || !expected.count(n)) __builtin_trap();
    previous = n;
  }
  e.Unregister();
  return 0;
}
