#pragma once
#include <cstring>

#include "core/VDispatcherCAN.h"

// A CAN channel that carries nothing: the receiving channel the fuzz
// targets hand to the reply steps.
class FuzzChannel final : public VDispatcherCAN {
 public:
  int Send(int, const uint8_t*, int) override { return -703; }
  int Read(CANPacket*, int*) override { return -703; }
  int SendRaw(int, int, const uint8_t*, int) override { return -703; }
  void SetBitRate(int) override {}
  void GetName(char* out) override { strcpy(out, "FUZZ"); }
  void Open() override {}
  void Close() override {}
  void ModifyPriority() override {}
  void Reserved() override {}
  void GetDescription(char* out) override { strcpy(out, "fuzz"); }
};
