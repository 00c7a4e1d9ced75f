// Parameter entries and the fixed-point raw form.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <limits>

#include "core/Param.h"

namespace {

double Scale(int step) { return std::ldexp(1.0, -step); }

// Each case expects raw = x * 2^step, truncated toward zero and kept as a 32-bit two's complement
// pattern; for example, 0.3 at step 8 is 76.8, giving 76 (0x4C), and -2.5 at step 16 is -163840
// (0xFFFD8000).
TEST(FixedPoint, ToFixedExamples) {
  struct Case {
    double x;
    int step;
    uint32_t raw;
  } cases[] = {
      {2.5, 16, 0x00028000},     {-2.5, 16, 0xFFFD8000},   {-0.5, 16, 0xFFFF8000},
      {1.99999, 16, 0x0001FFFF}, {0.3, 8, 0x0000004C},     {100.75, 8, 0x000064C0},
      {-100.75, 8, 0xFFFF9B40},  {2.7, 0, 2},              {-2.7, 0, uint32_t(-2)},
      {40000.0, 16, 0x9C400000},  // does not fit: bits past bit 31 are lost
      {0.0, 16, 0},              {-0.0, 16, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(uint32_t(ToFixed(c.x, c.step, Scale(c.step))), c.raw) << c.x << " step " << c.step;
}

// The raw word is read as a signed 32-bit value before scaling, so 0x80000000 at step 31 is
// INT_MIN * 2^-31 = -1.0.
TEST(FixedPoint, FromFixedExamples) {
  struct Case {
    uint32_t raw;
    int step;
    double x;
  } cases[] = {
      {0x00028000, 16, 2.5},
      {0xFFFF8000, 16, -0.5},
      {0x7FFFFFFF, 16, 32767.99998474121},
      {0x80000000, 16, -32768.0},
      {0x80000000, 0, -2147483648.0},
      {0x80000000, 31, -1.0},
      {0xFFFFFFFF, 31, -std::ldexp(1.0, -31)},
      {5, 0, 5.0},
  };
  // In the round trip below, 0.3 at step 8 becomes raw 76, and 76 / 256 is 0.296875.
  for (const Case& c : cases)
    EXPECT_DOUBLE_EQ(FromFixed(int(c.raw), c.step, Scale(c.step)), c.x) << std::hex << c.raw;
  // A round trip truncates toward zero to a multiple of 2^-step.
  EXPECT_DOUBLE_EQ(FromFixed(ToFixed(0.3, 8, Scale(8)), 8, Scale(8)), 0.296875);
}

// Values that do not fit, NaN and steps out of range have a defined result
// (run under UBSan in CI).
TEST(FixedPoint, OutOfRangeInputsAreDefined) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(ToFixed(nan, 16, Scale(16)), 0);
  // Saturation is symmetric: too large a negative value gives -INT_MAX, not INT_MIN.
  EXPECT_EQ(ToFixed(1e300, 0, 1.0), INT_MAX);
  EXPECT_EQ(ToFixed(-1e300, 0, 1.0), -INT_MAX);
  EXPECT_EQ(ToFixed(inf, 0, 1.0), INT_MAX);
  // The value is first clamped to 0x7FFFFFFF, and shifting that left by 16 leaves 0xFFFF0000 in
  // the low 32 bits.
  EXPECT_EQ(uint32_t(ToFixed(1e10, 16, Scale(16))), 0xFFFF0000u);  // saturated, then shifted
  // A step outside 0..31 is clamped (and the scale follows the clamped step).
  EXPECT_EQ(ToFixed(2.5, -3, 123.0), 2);
  // Step 40 becomes 31 here, and the 0.0 scale passed in is not used.
  EXPECT_EQ(ToFixed(0.5, 40, 0.0), ToFixed(0.5, 31, Scale(31)));
  // Step 99 clamps to 31, so 2^30 * 2^-31 gives 0.5.
  EXPECT_DOUBLE_EQ(FromFixed(1 << 30, 99, 0.0), 0.5);
  EXPECT_DOUBLE_EQ(FromFixed(7, -1, 0.0), 7.0);

  // TruncToInt, unlike ToFixed, saturates to the full range INT_MIN..INT_MAX and truncates toward
  // zero; NaN gives 0.
  EXPECT_EQ(TruncToInt(nan), 0);
  EXPECT_EQ(TruncToInt(3e9), INT_MAX);
  EXPECT_EQ(TruncToInt(-3e9), INT_MIN);
  EXPECT_EQ(TruncToInt(-inf), INT_MIN);
  EXPECT_EQ(TruncToInt(-2.9), -2);
}

// Only the service and the step vary; the type, flags, address 0x10 and name stay fixed for the
// raw-conversion cases.
Param MakeParam(int service, int step) { return Param(Param::Variable, true, true, false, step, service, 0x10, false, "p"); }

// With service 0, the raw form is the value truncated to an int whatever the step; with service 1,
// it is fixed-point, so raw -5 at step 1 reads back as -2.5.
TEST(Param, RawConversions) {
  struct Case {
    int service;
    int step;
    double value;  // set, then GetRaw
    int raw;
  } getCases[] = {
      {0, 0, 2.7, 2}, {0, 0, -2.7, -2}, {0, 16, 2.7, 2},  // service 0 ignores step
      {1, 0, 2.7, 2}, {1, 16, -2.5, int(0xFFFD8000)}, {0, 0, 1e12, INT_MAX},
  };
  for (const Case& c : getCases) {
    Param p = MakeParam(c.service, c.step);
    p.SetValue(c.value);
    EXPECT_EQ(p.GetRaw(), c.raw) << c.service << "/" << c.step << " " << c.value;
  }
  struct SetCase {
    int service;
    int step;
    int raw;
    double value;
  } setCases[] = {{0, 0, -5, -5.0}, {1, 1, -5, -2.5}, {1, 0, -5, -5.0}, {0, 16, 163840, 163840.0}};
  for (const SetCase& c : setCases) {
    Param p = MakeParam(c.service, c.step);
    p.SetRaw(c.raw);
    EXPECT_DOUBLE_EQ(p.GetValue(), c.value) << c.service << "/" << c.step << " " << c.raw;
  }
}

TEST(Param, OnDataTruncatesAndConvertsThroughSetRaw) {
  struct Doubling : Param {
    Doubling() : Param(Param::Variable, true, true, false, 16, 1, 0x200, false, "pos") {}
    // Doubling the raw word shows whether OnData calls SetRaw through the virtual override.
    void SetRaw(int raw) override { Param::SetRaw(raw * 2); }
  };
  Param pos(Param::Variable, true, true, false, 16, 1, 0x200, false, "pos");
  // 163840 at step 16 is 163840 / 65536 = 2.5.
  pos.OnData(0, 0x200, 163840.0, nullptr, 0);
  EXPECT_DOUBLE_EQ(pos.GetValue(), 2.5);
  pos.OnData(0, 0x200, 163840.9, nullptr, 0);  // truncated before converting
  EXPECT_DOUBLE_EQ(pos.GetValue(), 2.5);
  // NaN truncates to raw 0, so the value becomes 0.0.
  pos.OnData(0, 0x200, std::numeric_limits<double>::quiet_NaN(), nullptr, 0);
  EXPECT_DOUBLE_EQ(pos.GetValue(), 0.0);
  Doubling d;  // the virtual SetRaw is the one called
  // 65536 doubled is 131072, which at step 16 is 2.0.
  d.OnData(0, 0x200, 65536.0, nullptr, 0);
  EXPECT_DOUBLE_EQ(d.GetValue(), 2.0);
}

TEST(Param, ConstructionKeepsAtMost15NameCharactersAndAValidStep) {
  // Step 40 is clamped to 31, and only the first 15 characters of the name are kept.
  Param p(Param::Variable, true, false, true, 40, 1, 0x10, true, "abcdefghijklmnopqrstuvwxyz");
  EXPECT_STREQ(p.name, "abcdefghijklmno");
  EXPECT_EQ(p.step, 31);
  EXPECT_DOUBLE_EQ(p.scale, std::ldexp(1.0, -31));
  EXPECT_EQ(p.script, nullptr);
  EXPECT_EQ(p.stream, nullptr);
  EXPECT_EQ(p.GetValue(), 0.0);
  Param unnamed(Param::Constant, false, true, false, 0, 0, -1, false, nullptr);
  EXPECT_STREQ(unnamed.name, "");
  p.SetScript("READ p\n");
  EXPECT_STREQ(p.script, "READ p\n");
  p.SetScript(nullptr);
  EXPECT_EQ(p.script, nullptr);
}

}  // namespace
