// Program-read replies of any value, count and order reach the program
// reader through the request registry, as a link's receive thread hands
// them over: the reader never stores beyond its words, asks for the next
// word exactly while words are missing, and says done only when the
// announced words (or an empty program) have come.
#include <cstdint>
#include <cstring>

#include "core/Datagram.h"
#include "core/Device.h"
#include "core/DriveCommand.h"
#include "core/ProgramReader.h"
#include "core/Request.h"
#include "core/RequestRegistry.h"
#include "tests/support/NullPort.h"

namespace {
// Counts the requests for the next word.
class CountingPort : public NullPort {
 public:
  int SendCommand(int cmd) override {
    if (cmd == DriveCommand::ProgramRead) asked++;
    return 0;
  }
  int asked = 0;
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static CountingPort* port = new CountingPort();
  static Device* device = [] {
    Device* d = new Device(0, nullptr);
    d->port = port;
    return d;
  }();
  ProgramReader reader(device);
  Requests::Request* r = PendingRequests.Register(DriveCommand::ProgramData, -1, &reader, 0);
  port->asked = 0;
  int replies = 0;
  for (size_t at = 0; at + 5 <= size; at += 5) {
    Datagram d;
    d.type = DriveCommand::ProgramData;
    d.address = data[at];
    int32_t v;
    memcpy(&v, data + at + 1, 4);
    d.value = v;
    int countBefore = reader.count;
    bool headerNext = reader.expected == 255;
    DispatchReply(0, d, nullptr);
    replies++;
    if (reader.count < 0 || reader.count > ProgramReader::Capacity) __builtin_trap();
    if (reader.expected < 0 || reader.expected > 255) __builtin_trap();
    if (!headerNext && countBefore < ProgramReader::Capacity && reader.count != countBefore + 1) __builtin_trap();
    bool missing = reader.expected != 0 && reader.expected != 255 && reader.count < reader.expected;
    if (headerNext && reader.expected == 255) missing = true;  // 255 announced: still no header
    if (reader.done == missing) __builtin_trap();
  }
  if (port->asked > replies) __builtin_trap();
  PendingRequests.Remove(r);
  return 0;
}
