// Mailbox messages read from a slave, parsed as reports: entries only from
// bytes inside the given length.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "ethercat/DispatcherEtherCAT.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0xFFFF) return 0;
  std::vector<uint8_t> message(data, data + size);
  std::vector<Datagram> d = DispatcherEtherCAT::ParseReport(message.data(), uint16_t(size), nullptr);
  if (d.size() > 14 && size <= 128) __builtin_trap();
  for (const Datagram& x : d)
    if (x.rawLength != 0 || x.address < 0 || x.address > 0xFFFF) __builtin_trap();
  return 0;
}
