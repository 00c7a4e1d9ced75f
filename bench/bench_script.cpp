// The script layer's own costs, without any link: building a parameter
// table from a description file, a parameter's write script run dry (what
// GetParamMotorValue does), a streamed-value conversion through a macro
// script, and an expression-heavy script text.
#include <benchmark/benchmark.h>

#include <string>

#include "core/Param.h"
#include "core/ParamTable.h"
#include "core/ScriptInterpreter.h"

namespace {

std::string Pattern(const char* folder) { return std::string(VEXO_FIXTURES) + "/" + folder + "/tree*.dev"; }

void BM_BuildTable(benchmark::State& state) {
  std::string pattern = Pattern("interp");
  for (auto _ : state) {
    ParamTable t(pattern.c_str());
    benchmark::DoNotOptimize(t.Count());
  }
}
BENCHMARK(BM_BuildTable);

void BM_DryWrite(benchmark::State& state) {
  ParamTable t(Pattern("interp").c_str());
  ScriptInterpreter interp(nullptr, nullptr, &t);
  t.ValueRegisterParam()->SetValue(-2.5);
  for (auto _ : state) benchmark::DoNotOptimize(interp.Execute("pos", ScriptInterpreter::WriteSave, 0, 1));
}
BENCHMARK(BM_DryWrite);

void BM_MacroConversion(benchmark::State& state) {
  ParamTable t(Pattern("interp").c_str());
  ScriptInterpreter interp(nullptr, nullptr, &t);
  for (auto _ : state) benchmark::DoNotOptimize(interp.Execute("speed", ScriptInterpreter::Read, 1, 0));
}
BENCHMARK(BM_MacroConversion);

void BM_Expressions(benchmark::State& state) {
  ParamTable t(Pattern("interp").c_str());
  ScriptInterpreter interp(nullptr, nullptr, &t);
  const char* text =
      "x=round(val*10)/10+floor(-2.5)*ceil(1.2)\n"
      "if x>1\ny=(x-1)*(x+1)/2\nelse\ny=-x\nfi\n"
      "RETURN y\n";
  for (auto _ : state) benchmark::DoNotOptimize(interp.Execute(text, ScriptInterpreter::PlainText, 0, 0));
}
BENCHMARK(BM_Expressions);

}  // namespace

BENCHMARK_MAIN();
