// Expressions of the script language, run through assignments.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "core/Param.h"
#include "core/ParamTable.h"
#include "core/ScriptInterpreter.h"

namespace {

class Expressions : public ::testing::Test {
 protected:
  Expressions() : table((std::string(VEXO_FIXTURES) + "/table_none/tree*.dev").c_str()), interp(nullptr, nullptr, &table) {}

  double Var(const char* name) {
    int i = table.FindByName(name);
    return i < 0 ? NAN : table.At(i)->GetValue();
  }
  // Runs "x=<expression>" in plain-text mode.
  int Assign(const std::string& expression) { return interp.Execute(("x=" + expression + "\n").c_str(), 0, 0, 0); }

  ParamTable table;
  ScriptInterpreter interp;
};

TEST_F(Expressions, Values) {
  table.ValueRegisterParam()->SetValue(1.5);
  struct Case {
    const char* text;
    double value;
  } cases[] = {
      {"2+3*4", 14},      {"(2+3)*4", 20},     {"7-2-1", 4},         {"8/2/2", 2},
      {"-2*3", -6},       {"-(2+3)", -5},      {"2*-3", -6},         {"2--3", 5},
      {"floor(-2.5)", -3}, {"ceil(-2.5)", -2}, {"round(-2.5)", -3},  {"round(2.5)", 3},
      {"round(2.4)", 2},  {"val*2", 3},        {"1.25+0.5", 1.75},   {"007", 7},
      {"((((((1))))))", 1}, {"round(0.5)+floor(ceil(1.2)*1.5)", 4},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Assign(c.text), 0) << c.text;
    EXPECT_DOUBLE_EQ(Var("x"), c.value) << c.text;
  }
}

TEST_F(Expressions, TextsThatDoNotParseLeaveTheTargetAlone) {
  const char* cases[] = {"",     "2+",   "(2",    "1.",  ".5",   "--3",
                         "round+1", "floor", "ceil(1", "floors", "ceiling(1)", "abcdefghijklmnop+1"};
  for (const char* text : cases) {
    table.At(table.FindOrAddVariable("x"))->SetValue(42);
    EXPECT_EQ(Assign(text), -290) << text;
    EXPECT_EQ(Var("x"), 42) << text;
  }
  // An identifier of 16 characters is none: nothing was entered for it.
  EXPECT_EQ(table.FindByName("abcdefghijklmno"), -1);
  // floors may still be assigned.
  EXPECT_EQ(interp.Execute("floors=1\n", 0, 0, 0), 0);
  EXPECT_EQ(Var("floors"), 1);
}

TEST_F(Expressions, ABlankEndsTheExpression) {
  EXPECT_EQ(Assign("2 + 3"), -290);  // the rest of the line is no statement
  EXPECT_EQ(Var("x"), 2);
}

TEST(Rounding, RoundHalfAwayFromZero) {
  struct Case {
    double x, r;
  } cases[] = {{2.5, 3},  {-2.5, -3}, {2.4999, 2}, {-0.5, -1}, {0.49, 0}, {-0.49, 0},
               {7, 7},    {1e15 + 0.5, 1e15 + 1}, {-3e9 - 0.5, -3e9 - 1}, {0, 0}};
  for (const Case& c : cases) EXPECT_EQ(ScriptInterpreter::RoundHalfAwayFromZero(c.x), c.r) << c.x;
  EXPECT_FALSE(std::signbit(ScriptInterpreter::RoundHalfAwayFromZero(-0.2)));
  EXPECT_TRUE(std::isinf(ScriptInterpreter::RoundHalfAwayFromZero(INFINITY)));
  EXPECT_TRUE(std::isnan(ScriptInterpreter::RoundHalfAwayFromZero(NAN)));
}

TEST_F(Expressions, DivisionByZeroFlagsOnlyWhenExecuted) {
  EXPECT_EQ(Assign("1/0"), 1);
  EXPECT_EQ(Var("x"), 1.0);
  // In a section that is only parsed the error stays as it was.
  EXPECT_EQ(interp.Execute("ON_READ\ny=1/0\n", 0, 0, 0), 0);
  EXPECT_EQ(Var("y"), 0);
}

TEST_F(Expressions, NamesAndNumbersEnterTheTableOnce) {
  EXPECT_EQ(interp.Execute("x=y+1\n", 0, 0, 0), 0);
  EXPECT_EQ(Var("x"), 1);
  EXPECT_EQ(Var("y"), 0);
  int count = table.Count();
  EXPECT_EQ(interp.Execute("x=x+1\n", 0, 0, 0), 0);  // variables keep their values between runs
  EXPECT_EQ(interp.Execute("x=x+1\n", 0, 0, 0), 0);
  EXPECT_EQ(Var("x"), 3);
  EXPECT_EQ(table.Count(), count);
  // -4 is the constant 4 under unary minus.
  EXPECT_EQ(Assign("-4"), 0);
  EXPECT_EQ(Var("x"), -4);
  bool four = false, minusFour = false;
  for (int i = 9; i < table.Count(); i++) {
    if (table.At(i)->kind != Param::Constant) continue;
    four |= table.At(i)->GetValue() == 4;
    minusFour |= table.At(i)->GetValue() == -4;
  }
  EXPECT_TRUE(four);
  EXPECT_FALSE(minusFour);
}

TEST_F(Expressions, FunctionsFollowTheirTableEntries) {
  EXPECT_EQ(interp.Execute("floor=3\nx=floor(2)\n", 0, 0, 0), 0);  // selector 3 negates
  EXPECT_EQ(Var("x"), -2);
}

TEST_F(Expressions, TextBeyond256CharactersIsNotParsed) {
  // 1+1+...: the first 256 characters end with "+", so the parse fails there.
  std::string sum = "1";
  for (int i = 0; i < 200; i++) sum += "+1";
  table.At(table.FindOrAddVariable("x"))->SetValue(42);
  EXPECT_EQ(Assign(sum), -290);
  EXPECT_EQ(Var("x"), 42);
  // 255 characters of expression are evaluated whole.
  std::string fits = "1";
  for (int i = 0; i < 127; i++) fits += "+1";
  ASSERT_EQ(fits.size(), 255u);
  EXPECT_EQ(Assign(fits), 0);
  EXPECT_EQ(Var("x"), 128);
  // Deep nesting within the limit.
  std::string nested = std::string(120, '(') + "5" + std::string(120, ')');
  EXPECT_EQ(Assign(nested), 0);
  EXPECT_EQ(Var("x"), 5);
  // Huge literals read as a decimal reading would: no failure, no UB.
  EXPECT_EQ(Assign(std::string(250, '9')), 0);
  EXPECT_GT(Var("x"), 1e249);
}

}  // namespace
