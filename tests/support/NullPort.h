#pragma once
#include <cstring>

#include "core/Port.h"
#include "vexo.h"

// A link that goes nowhere: every send succeeds and nothing ever answers.
// Tests and fuzz targets derive from it to override what they look at.
class NullPort : public Port {
 public:
  explicit NullPort(const char* portName = "NULL0") { SetName(portName); }
  int Open() override { return 0; }
  int Close() override { return 0; }
  int Write(const char*, int len) override { return len; }
  int BuildCommand(uint8_t*, int, int, int, bool) override { return VEXO_ERR_NOT_OFFERED; }
  int SendCommand(int) override { return 0; }
  int WriteShort(int, int, bool) override { return 0; }
  int WriteLong(int, int, bool) override { return 0; }
  int SendCommandEx(int, int, int) override { return 0; }
  VDispatcherCAN* GetCANDispatcher() override { return nullptr; }
  void GetName(char* out) override { strcpy(out, name); }
  void RaisePriority() override {}
  void LowerPriority() override {}
};
