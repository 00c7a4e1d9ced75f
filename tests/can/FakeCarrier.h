#pragma once
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "core/Datagram.h"
#include "core/Port.h"
#include "core/RequestRegistry.h"
#include "tests/support/NullPort.h"
#include "core/CANPacket.h"
#include "vexo.h"

// A gateway carrier whose frame format is trivial: encoded frames are
// function, node, length, data; relayed frames are raw CANPacket records.
class FakeCarrier : public NullPort {
 public:
  explicit FakeCarrier(const char* portName = "COM4") : NullPort(portName) {}
  int Open() override { return ++opens, 0; }
  int Close() override { return ++closes, 0; }
  int Write(const char* data, int len) override {
    std::lock_guard<std::mutex> g(mutex);
    writes.emplace_back(data, data + len);
    return len;
  }
  int EncodeCANFrame(char* out, int function, int nodeNumber, const char* data, int len, int* outLen) override {
    out[0] = char(function);
    out[1] = char(nodeNumber);
    out[2] = char(len);
    memcpy(out + 3, data, size_t(len));
    *outLen = 3 + len;
    return 0;
  }
  int DecodeCANFrame(const char* in, int len, CANPacket* out) override {
    if (len != int(sizeof(CANPacket))) return -1;
    memcpy(out, in, sizeof(CANPacket));
    return 0;
  }

  // Hands one relayed frame to the registry as this carrier's receive
  // thread would.
  void Relay(const CANPacket& f) {
    Datagram d;
    d.type = 0x17;
    d.SetRaw(&f, sizeof f);
    DispatchReply(slot < 0 ? 0 : slot, d, this);
  }

  std::vector<std::string> Writes() {
    std::lock_guard<std::mutex> g(mutex);
    return writes;
  }

  int opens = 0, closes = 0;
  std::mutex mutex;
  std::vector<std::string> writes;
};
