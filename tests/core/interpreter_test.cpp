// The access-script interpreter against a recording port.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/Param.h"
#include "core/ParamTable.h"
#include "core/RequestRegistry.h"
#include "core/ScriptInterpreter.h"
#include "tests/support/TestPort.h"

namespace {

std::string Fixture(const char* folder) { return std::string(VEXO_FIXTURES) + "/" + folder + "/tree*.dev"; }

std::string Describe(const TestPort::Op& op) {
  if (op.op == "SendCommand") return "cmd " + std::to_string(op.cmd);
  if (op.op == "SendCommandEx")
    return "cmdx " + std::to_string(op.cmd) + " " + std::to_string(op.address) + " " + std::to_string(op.value);
  if (op.op == "WriteShort" || op.op == "WriteLong")
    return std::string(op.op == "WriteShort" ? "short " : "long ") + std::to_string(op.address) + " " +
           std::to_string(op.value) + (op.noSave ? " nosave" : " save");
  return op.op;
}

std::vector<std::string> Described(TestPort& port) {
  std::vector<std::string> out;
  for (auto& op : port.Ops()) out.push_back(Describe(op));
  return out;
}

// gain 0x103 16-bit; pos 0x200 32-bit step 16; ip15 0x0F 32-bit; ro 0x300
// read-only; speed 0x210 with a macro script.
class Interpreter : public ::testing::Test {
 protected:
  Interpreter() : table(Fixture("interp").c_str()), interp(nullptr, &port, &table) {}
  Param* P(const char* name) { return table.At(table.FindOrAddVariable(name)); }
  double Val() { return table.ValueRegisterParam()->GetValue(); }

  ParamTable table;
  TestPort port;
  ScriptInterpreter interp;
};

TEST_F(Interpreter, StatementsSectionsAndModes) {
  struct Case {
    const char* text;
    int mode;
    int dryRun;
    int result;
    std::vector<std::string> ops;
  } cases[] = {
      // A parameter's default script in plain-text mode executes nothing.
      {"gain", 0, 0, 0, {}},
      {"WRITE_SHORT 2\r\n", 0, 0, 0, {"cmd 2"}},
      {"WRITE_SHORT 2 \r\n", 0, 0, -290, {"cmd 2"}},
      {"WRITE_SHORT 1\n\n\nWRITE_SHORT 2", 0, 0, 0, {"cmd 1", "cmd 2"}},
      // A header with a carriage return is no header.
      {"WRITE_SHORT 1\nON_READ\r\nWRITE_SHORT 2\n", 1, 0, -290, {"cmd 1"}},
      {"WRITE_SHORT 1//one\n//only a comment\nWRITE gain//g\nWRITE_SHORT 2//last", 0, 0, 0,
       {"cmd 1", "short 259 0 nosave", "cmd 2"}},
      {"x=4/2//half\nWRITE_SHORT x\n", 0, 0, 0, {"cmd 2"}},
      // A line that begins with a blank ends the block.
      {"WRITE_SHORT 1\n WRITE_SHORT 2\nWRITE_SHORT 3\n", 0, 0, -290, {"cmd 1"}},
      {"WRITE_SHORT 1\rWRITE_SHORT 2\n", 0, 0, -288, {"cmd 1"}},
      {"FOO\n", 0, 0, -290, {}},
      {"WRITE_SHORT 1\nelse\n", 0, 0, -290, {"cmd 1"}},
      // A READ in a section that is not executed sends nothing.
      {"ON_READ\nREAD gain\nON_WRITE\nREAD pos\n", 3, 0, 0, {}},
      // Each mode selects its sections; sections repeat.
      {"ON_READ\nWRITE_SHORT 1\nON_WRITE\nWRITE_SHORT 2\nON_STREAM_REQ\nWRITE_SHORT 3\nON_ERROR\nWRITE_SHORT 4\n"
       "ON_READ\nWRITE_SHORT 5\n", 0, 0, 0, {}},
      {"ON_READ\nWRITE_SHORT 1\nON_WRITE\nWRITE_SHORT 2\nON_STREAM_REQ\nWRITE_SHORT 3\nON_ERROR\nWRITE_SHORT 4\n"
       "ON_READ\nWRITE_SHORT 5\n", 1, 0, 0, {"cmd 1", "cmd 5"}},
      {"ON_READ\nWRITE_SHORT 1\nON_WRITE\nWRITE_SHORT 2\nON_STREAM_REQ\nWRITE_SHORT 3\n", 2, 0, 0, {"cmd 2"}},
      {"ON_READ\nWRITE_SHORT 1\nON_WRITE\nWRITE_SHORT 2\nON_STREAM_REQ\nWRITE_SHORT 3\n", 3, 0, 0, {"cmd 3"}},
      {"ON_READ\nWRITE_SHORT 1\nON_WRITE\nWRITE_SHORT 2\nON_STREAM_REQ\nWRITE_SHORT 3\n", 4, 0, 0, {"cmd 2"}},
      // if / else / fi.
      {"x=2\nif x>1\nWRITE_SHORT 1\nelse\nWRITE_SHORT 2\nfi\n", 0, 0, 0, {"cmd 1"}},
      {"x=0\nif x>1\nWRITE_SHORT 1\nelse\nWRITE_SHORT 2\nfi\n", 0, 0, 0, {"cmd 2"}},
      // Equal values are neither greater nor smaller.
      {"x=1\nif x>1\nWRITE_SHORT 1\nelse\nWRITE_SHORT 2\nfi\n", 0, 0, 0, {"cmd 2"}},
      {"x=1\nif x<1\nWRITE_SHORT 1\nelse\nWRITE_SHORT 2\nfi\n", 0, 0, 0, {"cmd 2"}},
      {"if 1=1\nif 2<1\nWRITE_SHORT 1\nelse\nWRITE_SHORT 2\nfi\nWRITE_SHORT 3\nfi\n", 0, 0, 0, {"cmd 2", "cmd 3"}},
      {"ON_READ\nif 1=1\nWRITE_SHORT 1\nelse\nWRITE_SHORT 2\nfi\n", 0, 0, 0, {}},
      // The condition of an if that is not executed is not evaluated: 1/0
      // sets no error there.
      {"ON_READ\nif 1/0=1\nWRITE_SHORT 1\nfi\nON_ERROR\nWRITE_CMD 9 gain 1\n", 0, 0, 0, {}},
      // An executed 1/0 runs ON_ERROR; WRITE_SHORT sends nothing once error is set.
      {"if 1/0=1\nWRITE_SHORT 1\nfi\nON_ERROR\nWRITE_CMD 9 gain 1\n", 0, 0, 1, {"cmdx 9 259 1"}},
      {"ON_ERROR\nWRITE_CMD 9 gain 1\n", 0, 0, 0, {}},
      // A dry run sends no WRITE, but WRITE_SHORT and WRITE_CMD.
      {"WRITE gain\nWRITE_SHORT 2\nWRITE_CMD 17 none 3\n", 2, 1, 0, {"cmd 2", "cmdx 17 -1 3"}},
      // A read-only parameter is written like any other.
      {"ro=7\nWRITE ro\n", 4, 0, 0, {"short 768 7 nosave"}},
      {"WRITE_CMD 17 none 3\r\n", 0, 0, 0, {"cmdx 17 -1 3"}},
      {"WRITE_CMD 2*3 gain -1.7\n", 0, 0, 0, {"cmdx 6 259 -1"}},
      // WRITE saves only in mode 2.
      {"pos=-2.5\nWRITE pos\n", 2, 0, 0, {"long 512 -163840 save"}},
      {"pos=-2.5\nWRITE pos\n", 0, 0, 0, {"long 512 -163840 nosave"}},
      {"pos=-2.5\nWRITE pos\n", 4, 0, 0, {"long 512 -163840 nosave"}},
      // An entry without a script: its name is run as the text.
      {"val", 1, 0, -290, {}},
      // A number cut short ("5.") fails its expression after the point; if and
      // WRITE_CMD stay where the parse stopped, so a line end there makes the
      // line an empty statement. Anything else there is no statement.
      {"WRITE_CMD 5.\nWRITE_SHORT 1\n", 0, 0, 0, {"cmd 1"}},
      {"if 1.\nWRITE_SHORT 1\n", 0, 0, 0, {"cmd 1"}},
      {"WRITE_CMD 5.x\nWRITE_SHORT 1\n", 0, 0, -290, {}},
      {"if 2+\nWRITE_SHORT 1\n", 0, 0, 0, {"cmd 1"}},
      // The assignment and WRITE_SHORT go back to where they began.
      {"WRITE_SHORT 5.\nWRITE_SHORT 1\n", 0, 0, -290, {}},
      // A comment after an if condition or after else keeps the condition.
      {"x=0\nif x>1//c\nWRITE_SHORT 1\nfi\n", 0, 0, 0, {}},
      {"x=2\nif x>1//c\nWRITE_SHORT 1\nfi//c\n", 0, 0, 0, {"cmd 1"}},
      {"x=2\nif x>1\nWRITE_SHORT 1\nelse//c\nWRITE_SHORT 2\nfi\n", 0, 0, 0, {"cmd 1"}},
      {"x=0\nif x>1 //c\nWRITE_SHORT 1\nfi\n", 0, 0, -290, {}},
      {"x=0\nif x>1//c\nWRITE_SHORT 1\nelse//c\nWRITE_SHORT 2\nfi\n", 0, 0, 0, {"cmd 2"}},
      {"ON_READ\nif 1=1//c\nWRITE_SHORT 1\nelse//c\nWRITE_SHORT 2\nfi\n", 0, 0, 0, {}},
      // A comment inside the operands of WRITE_CMD or inside an if condition
      // cuts the line short: a syntax error, nothing sent.
      {"WRITE_CMD 17//c none 3\n", 0, 0, -290, {}},
      {"WRITE_CMD 17 none//c 3\n", 0, 0, -290, {}},
      {"WRITE_CMD 17 none 3//c\n", 0, 0, 0, {"cmdx 17 -1 3"}},
      {"if 1//c=1\nWRITE_SHORT 1\nfi\n", 0, 0, -290, {}},
      {"if 1=//c\nWRITE_SHORT 1\nfi\n", 0, 0, -290, {}},
  };
  for (const Case& c : cases) {
    port.ClearOps();
    EXPECT_EQ(interp.Execute(c.text, c.mode, 0, c.dryRun), c.result) << c.text << " mode " << c.mode;
    EXPECT_EQ(Described(port), c.ops) << c.text << " mode " << c.mode;
  }
  EXPECT_EQ(interp.Execute(nullptr, 0, 0, 0), -701);
}

TEST_F(Interpreter, OnErrorRunsAfterADivisionByZero) {
  EXPECT_EQ(interp.Execute("x=1/0\nON_ERROR\nx=5\n", 0, 0, 0), 1);
  EXPECT_EQ(P("x")->GetValue(), 5);
}

TEST_F(Interpreter, ScriptLengthLimit) {
  std::string head = "WRITE_SHORT 1\n//";
  std::string fits = head + std::string(ScriptInterpreter::MaxScript - head.size(), 'c');
  EXPECT_EQ(interp.Execute(fits.c_str(), 0, 0, 0), 0);
  EXPECT_EQ(Described(port), std::vector<std::string>{"cmd 1"});
  port.ClearOps();
  std::string tooLong = fits + "c";
  EXPECT_EQ(interp.Execute(tooLong.c_str(), 0, 0, 0), -290);
  EXPECT_TRUE(port.Ops().empty());  // refused before anything ran
}

TEST_F(Interpreter, ReadWorkedExamples) {
  FakeDrive drive;
  port.SetResponder(drive.Responder());
  drive.Set(0x103, 1234);
  drive.Set(0x200, int(0xFFFD8000));
  drive.Set(0x210, 55);
  int pending = PendingRequests.Count();
  struct Case {
    const char* name;
    double val;
  } cases[] = {{"gain", 1234}, {"pos", -2.5}, {"speed", 5.5}};
  for (const Case& c : cases) {
    port.ClearOps();
    EXPECT_EQ(interp.Execute(c.name, ScriptInterpreter::Read, 0, 0), 0) << c.name;
    EXPECT_DOUBLE_EQ(Val(), c.val) << c.name;
    ASSERT_EQ(port.Ops().size(), 1u);
    EXPECT_EQ(port.Ops()[0].op, "SendCommandEx");
    EXPECT_EQ(port.Ops()[0].cmd, 5);
  }
  EXPECT_EQ(PendingRequests.Count(), pending);
}

TEST_F(Interpreter, WriteWorkedExamples) {
  struct Case {
    int mode;
    int dryRun;
    std::vector<std::string> ops;
  } cases[] = {
      {ScriptInterpreter::WriteSave, 0, {"long 512 -163840 save"}},
      {ScriptInterpreter::WriteNoSave, 0, {"long 512 -163840 nosave"}},
      {ScriptInterpreter::WriteSave, 1, {}},
  };
  for (const Case& c : cases) {
    port.ClearOps();
    P("pos")->SetValue(0);
    table.ValueRegisterParam()->SetValue(-2.5);
    EXPECT_EQ(interp.Execute("pos", c.mode, 0, c.dryRun), 0);
    EXPECT_EQ(Described(port), c.ops);
    EXPECT_EQ(uint32_t(P("pos")->GetRaw()), 0xFFFD8000u);
  }
  port.ClearOps();
  table.ValueRegisterParam()->SetValue(3);
  EXPECT_EQ(interp.Execute("speed", ScriptInterpreter::WriteSave, 0, 0), 0);
  EXPECT_EQ(Described(port), std::vector<std::string>{"short 528 30 save"});
}

// One time-out (1 s) for every behaviour after a READ without reply.
TEST_F(Interpreter, ATimedOutReadLetsTheScriptGoOn) {
  int pending = PendingRequests.Count();
  P("gain")->SetValue(11);
  const char* text =
      "READ gain\nWRITE_SHORT 7\nWRITE_CMD 3 gain 4\nWRITE pos\nRETURN gain\nON_WRITE\nWRITE gain\n"
      "ON_ERROR\nWRITE_CMD 8 gain 8\n";
  EXPECT_EQ(interp.Execute(text, ScriptInterpreter::WriteNoSave, 0, 0), -17);
  // WRITE_SHORT sends nothing after the time-out, WRITE and WRITE_CMD do;
  // ON_WRITE is skipped although the mode selects it; ON_ERROR is not for -17.
  std::vector<std::string> expected{"cmdx 5 259 0", "cmdx 3 259 4", "long 512 0 nosave"};
  EXPECT_EQ(Described(port), expected);
  EXPECT_EQ(Val(), 11);  // RETURN still ran, with the old value
  EXPECT_EQ(PendingRequests.Count(), pending);
}

TEST_F(Interpreter, NoReadSkipsReads) {
  P("gain")->SetRaw(77);
  EXPECT_EQ(interp.Execute("gain", ScriptInterpreter::Read, 1, 0), 0);
  EXPECT_EQ(Val(), 77);
  EXPECT_TRUE(port.Ops().empty());
}

std::vector<std::string> baudCalls;
size_t opsAtBaudCall = 0;
TestPort* baudPort = nullptr;
int RecordBaudRate(int kbit, bool alsoDrives) {
  baudCalls.push_back(std::to_string(kbit) + (alsoDrives ? " drives" : " channels"));
  opsAtBaudCall = baudPort->Ops().size();
  return 0;
}

TEST(InterpreterIp15, A32BitIp15SetsTheCANBaudRateFirst) {
  auto saved = ScriptInterpreter::canBaudRate;
  ScriptInterpreter::canBaudRate = RecordBaudRate;
  struct Case {
    const char* fixture;
    std::vector<std::string> calls;
    std::vector<std::string> ops;
  } cases[] = {
      {"interp", {"500000 drives"}, {"long 15 500000 nosave"}},
      {"interp_ip15_short", {}, {"short 15 500000 nosave"}},
  };
  for (const Case& c : cases) {
    ParamTable table(Fixture(c.fixture).c_str());
    TestPort port;
    ScriptInterpreter interp(nullptr, &port, &table);
    baudCalls.clear();
    baudPort = &port;
    opsAtBaudCall = 99;
    table.ValueRegisterParam()->SetValue(500000);
    EXPECT_EQ(interp.Execute("ip15", ScriptInterpreter::WriteNoSave, 0, 0), 0);
    EXPECT_EQ(baudCalls, c.calls) << c.fixture;
    if (!c.calls.empty()) {
      EXPECT_EQ(opsAtBaudCall, 0u);  // before the write went out
    }
    EXPECT_EQ(Described(port), c.ops) << c.fixture;
  }
  ScriptInterpreter::canBaudRate = saved;
}

TEST(InterpreterNoPort, StatementsThatWouldSendDoNothing) {
  ParamTable table(Fixture("interp").c_str());
  ScriptInterpreter interp(nullptr, nullptr, &table);
  int pending = PendingRequests.Count();
  table.At(table.FindByName("gain"))->SetValue(9);
  EXPECT_EQ(interp.Execute("READ gain\nWRITE gain\nWRITE_SHORT 1\nWRITE_CMD 1 gain 1\nRETURN gain\n", 2, 0, 0), 0);
  EXPECT_EQ(table.ValueRegisterParam()->GetValue(), 9);
  EXPECT_EQ(PendingRequests.Count(), pending);
}

// A host thread waits in a READ while a receive thread converts streamed
// values of another parameter through the same interpreter: each run keeps
// its own state, so both give the right results.
TEST(InterpreterConvert, ANameWithoutItsOwnScriptHandsBackTheRegister) {
  // A description file with a parameter named "" and one named "val", which
  // the built-in shadows: a streamed value of either is converted by running
  // what Execute would run, and the register comes back as "val" held it.
  ParamTable table(Fixture("table_shadow").c_str());
  ScriptInterpreter interp(nullptr, nullptr, &table);
  table.ValueRegisterParam()->SetValue(7);
  struct Case {
    const char* name;
    int result;
  } cases[] = {{"val", -290}, {"+", -290}, {"", -290}, {"nosuch", -290}};
  for (const Case& c : cases) {
    double r = -1;
    EXPECT_EQ(interp.Convert(c.name, &r), c.result) << '"' << c.name << '"';
    EXPECT_EQ(r, 7.0) << '"' << c.name << '"';
  }
  EXPECT_EQ(table.ValueRegisterParam()->GetValue(), 7.0);
}

TEST_F(Interpreter, ConversionsRunWhileAReadWaits) {
  Param* pos = P("pos");
  std::atomic<int> readResult{1000};
  std::thread host([&] { readResult = interp.Execute("gain", ScriptInterpreter::Read, 0, 0); });
  ASSERT_TRUE(port.WaitForOps(1));  // the READ went out and waits for its reply
  int wrong = 0;
  std::thread receiver([&] {
    for (int k = 0; k < 100; k++) {
      pos->SetRaw(k * 65536 + 32768);
      double saved = Val();
      int r = interp.Execute("pos", ScriptInterpreter::Read, 1, 0);
      if (r != 0 || Val() != k + 0.5) wrong++;
      table.ValueRegisterParam()->SetValue(saved);
    }
  });
  receiver.join();
  EXPECT_EQ(wrong, 0);
  port.Deliver(TestPort::Value(0x103, 4321));
  host.join();
  EXPECT_EQ(readResult, 0);
  EXPECT_EQ(Val(), 4321);
  EXPECT_EQ(Described(port), std::vector<std::string>{"cmdx 5 259 0"});
}

}  // namespace
