#pragma once
#include <atomic>

#include "core/RequestHandler.h"

namespace Requests {
class Request;
}

int ToFixed(double x, int step, double scale);
double FromFixed(int raw, int step, double scale);

// One entry of a parameter table: a drive parameter, a built-in, or a script
// variable or constant. It also takes the replies to its own READ.
//
// Threads: value is written by host threads (scripts) and by receive threads
// (OnData, streamed conversions), hence atomic; other fields are set before
// the entry is published in its table.
class Param : public Requests::RequestHandler {
 public:
  enum Kind { Constant = 0, Variable = 1, Operator = 2, Function = 3 };
  Param(int kind, bool defined, bool is32, bool readOnly, int step, int service, int address,
        bool hasMacro, const char* name);
  ~Param() override;

  double GetValue() const { return value.load(std::memory_order_relaxed); }
  virtual void SetValue(double v) { value.store(v, std::memory_order_relaxed); }
  int GetRaw() const;
  virtual void SetRaw(int raw);
  void OnData(int slot, int address, double value, const unsigned char* raw, int rawLength) override;
  // Takes its own copy of text (null: none).
  void SetScript(const char* text);

  int kind;
  uint8_t defined;
  uint8_t is32;
  uint8_t readOnly;
  uint8_t hasMacro;
  int step;
  double scale;
  int service;
  int address;
  char* script = nullptr;
  char name[16] = {};
  std::atomic<double> value{0.0};
  Requests::Request* stream = nullptr;
};
