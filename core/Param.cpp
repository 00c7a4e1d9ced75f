/*
 * Converts parameter values between doubles and the drive's raw integers, and holds a parameter's
 * name and script. With service 0 a value is truncated to an int. Otherwise it is fixed point with
 * step fractional bits, clamped to 0 to 31. Negative values encode their magnitude and then negate
 * it in two's complement.
 */
#include "core/Param.h"

#include <climits>
#include <cmath>
#include <cstring>

namespace {
int ClampStep(int step) { return step < 0 ? 0 : step > 31 ? 31 : step; }

// The fixed-point encoding of a non-negative value, in unsigned arithmetic so
// that the shift may lose bits without undefined behaviour.
uint32_t EncodeMagnitude(double x, int step, double scale) {
  // The integer part goes above the step bits and the fraction, in units of 2^-step, below. For x
  // 2.75 at step 2: i 2, 0.75/0.25 = 3, (2<<2)|3 = 11.
  int i = TruncToInt(x);
  double frac = x - double(i);
  // Beyond the int range the integer part saturated; its fraction means
  // nothing then.
  if (!(frac >= 0.0 && frac < 1.0)) frac = 0.0;
  uint32_t f = uint32_t(TruncToInt(frac / scale));
  return (uint32_t(i) << step) | f;
}
}  // namespace

int TruncToInt(double x) {
  if (std::isnan(x)) return 0;
  // Saturates instead of the undefined conversion: 3e9 gives INT_MAX and NaN gives 0.
  if (x >= 2147483647.0) return INT_MAX;
  if (x <= -2147483648.0) return INT_MIN;
  return int(x);
}

int ToFixed(double x, int step, double scale) {
  (void)scale;
  step = ClampStep(step);
  double s = std::ldexp(1.0, -step);
  if (std::isnan(x)) return 0;
  uint32_t r = x >= 0 ? EncodeMagnitude(x, step, s) : 0u - EncodeMagnitude(-x, step, s);
  return int(r);  // two's complement wrap
}

double FromFixed(int raw, int step, double scale) {
  (void)scale;
  step = ClampStep(step);
  double s = std::ldexp(1.0, -step);
  uint32_t mag = raw >= 0 ? uint32_t(raw) : 0u - uint32_t(raw);
  uint32_t mask = step == 0 ? 0u : (uint32_t(1) << step) - 1u;
  // For raw 11 at step 2: 11>>2 = 2, plus (11&3)*0.25 = 0.75, giving 2.75. At step 0 the mask is 0
  // and no fraction is added.
  double v = double(mag >> step) + double(mag & mask) * s;
  return raw >= 0 ? v : -v;
}

Param::Param(int kind_, bool defined_, bool is32_, bool readOnly_, int step_, int service_, int address_,
             bool hasMacro_, const char* name_)
    : kind(kind_),
      defined(defined_),
      is32(is32_),
      readOnly(readOnly_),
      hasMacro(hasMacro_),
      step(ClampStep(step_)),
      scale(std::ldexp(1.0, -step)),
      service(service_),
      address(address_) {
  if (name_) {
    // A longer name is cut so its NUL still fits in the array. A null name leaves the array
    // untouched.
    size_t n = strnlen(name_, sizeof name - 1);
    memcpy(name, name_, n);
    name[n] = 0;
  }
}

Param::~Param() { delete[] script; }

int Param::GetRaw() const {
  double v = GetValue();
  return service == 0 ? TruncToInt(v) : ToFixed(v, step, scale);
}

void Param::SetRaw(int raw) { SetValue(service == 0 ? double(raw) : FromFixed(raw, step, scale)); }

void Param::OnData(int slot, int address_, double v, const unsigned char* raw, int rawLength) {
  (void)slot;
  (void)address_;
  (void)raw;
  (void)rawLength;
  // The reply's value is truncated and taken as raw, so a fixed-point parameter converts it back
  // through FromFixed.
  SetRaw(TruncToInt(v));
}

void Param::SetScript(const char* text) {
  // Any earlier script is freed first, and a null text leaves none. The copy is freed by the
  // destructor.
  delete[] script;
  script = nullptr;
  if (!text) return;
  size_t n = strlen(text);
  script = new char[n + 1];
  memcpy(script, text, n + 1);
}
