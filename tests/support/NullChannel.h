#pragma once
#include <cstring>

#include "core/VDispatcherCAN.h"
#include "vexo.h"

// A CAN channel that goes nowhere: every send and read fails, nothing is
// ever received. Fuzz targets hand it to the CAN receive steps as the
// channel a frame came in on.
class NullChannel final : public VDispatcherCAN {
 public:
  int Send(int, const uint8_t*, int) override { return VEXO_ERR_TRANSPORT; }
  int Read(CANPacket*, int*) override { return VEXO_ERR_TRANSPORT; }
  int SendRaw(int, int, const uint8_t*, int) override { return VEXO_ERR_TRANSPORT; }
  void SetBitRate(int) override {}
  void GetName(char* out) override { strcpy(out, "FUZZ"); }
  void Open() override {}
  void Close() override {}
  void ModifyPriority() override {}
  void Reserved() override {}
  void GetDescription(char* out) override { strcpy(out, "fuzz"); }
};
