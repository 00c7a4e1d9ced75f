#pragma once
#include <atomic>
#include <cstdint>

#include "core/RequestHandler.h"

namespace Requests {
class Request;
}

// Conversions between a value and the fixed-point raw form with step
// fraction bits (scale is 2^-step). A step outside 0..31 is clamped into
// it; the scale is then derived from the clamped step. ToFixed wraps an
// integer part that does not fit into 32 - step bits (bits past bit 31 are
// lost); a value beyond the int range saturates before the shift, NaN gives 0.
int ToFixed(double x, int step, double scale);
double FromFixed(int raw, int step, double scale);

// A double truncated toward zero to an int; beyond the int range it
// saturates, NaN gives 0 (never undefined behaviour).
int TruncToInt(double x);

// One entry of a parameter table: a drive parameter, a built-in, or a script
// variable or constant. It also takes the replies to its own READ.
//
// Threads: value is written by host threads (scripts) and by receive threads
// (OnData, streamed conversions), hence atomic; other fields are set before
// the entry is published in its table.
class Param : public Requests::RequestHandler {
 public:
  enum Kind { Constant = 0, Variable = 1, Operator = 2, Function = 3 };
  // name: at most 15 characters are kept (null: no name); step is clamped
  // into 0..31.
  Param(int kind, bool defined, bool is32, bool readOnly, int step, int service, int address,
        bool hasMacro, const char* name);
  Param(const Param&) = delete;
  Param& operator=(const Param&) = delete;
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
  // Changed and read only under the request registry's lock; a request
  // taken out is given back with the registry's Remove.
  Requests::Request* stream = nullptr;
};
