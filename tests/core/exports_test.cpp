// The device exports end to end: handle -> device -> script -> port -> reply
// dispatched from the port's own thread -> registry -> result.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "core/DriveCommand.h"
#include "core/MessageLog.h"
#include "core/Param.h"
#include "core/ParamTable.h"
#include "core/ProgramReader.h"
#include "core/RequestRegistry.h"
#include "core/ScriptInterpreter.h"
#include "platform/Clock.h"
#include "platform/PixelFormat.h"
#include "tests/support/DeviceFixture.h"
#include "vexo.h"

namespace {

using Op = TestPort::Op;

// Tests on this fixture use its kHandle, device, TestPort port and simulated drive.
class Exports : public DeviceFixture {};

// No device is placed, so every export answers -600 before any other check, for 0, 1, 16 and for
// -1 and 17 alike.
TEST(Handles, EveryHandleTakingExportAnswers600ForABadHandle) {
  ASSERT_EQ(DeviceTable::At(0), nullptr);  // no device anywhere
  double v = 0;
  int a = 0;
  short words[255];
  char name[64];
  for (int h : {0, 17, -1, 1, 16}) {
    SCOPED_TRACE(h);
    EXPECT_EQ(ReadVal(h, "gain", &v), -600);
    EXPECT_EQ(WriteVal(h, "gain", 1), -600);
    EXPECT_EQ(WriteValNoSave(h, "gain", 1), -600);
    EXPECT_EQ(ExecScript(h, "x=1", 0, &v), -600);
    EXPECT_EQ(GetParamAddress(h, "gain", &a), -600);
    EXPECT_EQ(GetParamMotorValue(h, 0x103, 1, &v), -600);
    EXPECT_EQ(OpenPort(h), -600);
    EXPECT_EQ(ClosePort(h), -600);
    EXPECT_EQ(ResetToFactoryDefault(h), -600);
    EXPECT_EQ(ModifyPriority(h, 1), -600);
    EXPECT_EQ(GetPortName(h, name), -600);
    EXPECT_EQ(AddParamToStream(h, "gain", nullptr), -600);
    EXPECT_EQ(RemoveParamFromStream(h, "gain"), -600);
    EXPECT_EQ(StartStream(h), -600);
    EXPECT_EQ(StopStream(h), -600);
    EXPECT_EQ(StartWaitStep(h, nullptr), -600);
    EXPECT_EQ(StopWaitStep(h), -600);
    EXPECT_EQ(LoadProgram(h, 0, words, &a), -600);
    EXPECT_EQ(WriteProgram(h, 0, words, 0, 0), -600);
    EXPECT_EQ(StartPLC(h, 3), -600);
    EXPECT_EQ(StopPLC(h), -600);
    EXPECT_EQ(UploadDeviceFirmware(h, "fw.bin"), -600);
  }
}

// StartPLC checks the program number before the handle. With the bad handle 17, programs 9 and -1
// give -301, while 3 passes that check and fails on the handle with -600.
TEST(Handles, StartPLCTestsTheProgramBeforeTheHandle) {
  EXPECT_EQ(StartPLC(17, 9), -301);
  EXPECT_EQ(StartPLC(17, 3), -600);
  EXPECT_EQ(StartPLC(17, -1), -301);
}

TEST_F(Exports, ReadValReturnsTheDrivesValueThroughTheScript) {
  struct Case {
    const char* name;
    int address;
    int raw;
    double expected;
  } cases[] = {
      {"gain", 0x103, 1234, 1234.0},
      {"gain", 0x103, -7, -7.0},
      {"pos", 0x200, int(0xFFFD8000u), -2.5},
      {"pos", 0x200, 0x00028000, 2.5},
      {"speed", 0x210, 155, 15.5},  // macro script divides by 10
  };
  // Each case sets the drive's raw register. ReadVal must then send exactly one command 5 to the
  // parameter's address and return the converted value. pos 0x00028000 is 163840, which becomes
  // 2.5, a scale of 65536. 0xFFFD8000 is its negative, -2.5.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    drive.Set(c.address, c.raw);
    port->ClearOps();
    double v = 0;
    ASSERT_EQ(ReadVal(kHandle, c.name, &v), 0);
    EXPECT_DOUBLE_EQ(v, c.expected);
    auto sent = port->OpsNamed("SendCommandEx");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].cmd, 5);
    EXPECT_EQ(sent[0].address, c.address);
  }
  EXPECT_EQ(PendingRequests.Count(), 0);  // every READ unregistered itself
}

// The silent drive never answers, so ReadVal returns -17 after its wait, leaves v at 42 and still
// removes its pending request.
TEST_F(Exports, ReadValTimesOutWith17AndLeavesTheValueAlone) {
  drive.silent = true;
  double v = 42;
  EXPECT_EQ(ReadVal(kHandle, "gain", &v), -17);
  EXPECT_EQ(v, 42);
  EXPECT_EQ(PendingRequests.Count(), 0);
}

// Name errors are found before any command goes out. A null name gives -301 to ReadVal but -18 to
// WriteVal. Unknown or over-long names give -18.
TEST_F(Exports, ReadValNameErrors) {
  double v = 0;
  EXPECT_EQ(ReadVal(kHandle, nullptr, &v), -301);
  EXPECT_EQ(ReadVal(kHandle, "nosuch", &v), -18);
  EXPECT_EQ(ReadVal(kHandle, "gaingaingaingaingain", &v), -18);  // longer than 15
  EXPECT_EQ(WriteVal(kHandle, nullptr, 1), -18);
  EXPECT_EQ(WriteVal(kHandle, "nosuch", 1), -18);
  EXPECT_EQ(port->OpsNamed("SendCommandEx").size(), 0u);
}

TEST_F(Exports, WritesSendSavingOrNotByWidth) {
  struct Case {
    const char* name;
    bool save;
    double value;
    const char* op;
    int cmd;
    int address;
    int raw;
  } cases[] = {
      {"gain", true, 12.9, "WriteShort", 7, 0x103, 12},
      {"gain", false, -3.7, "WriteShort", 0x13, 0x103, -3},
      {"pos", true, -2.5, "WriteLong", 7, 0x200, int(0xFFFD8000u)},
      {"pos", false, 2.5, "WriteLong", 0x13, 0x200, 0x00028000},
      {"speed", true, 1.5, "WriteShort", 7, 0x210, 15},
  };
  // Values truncate toward zero (12.9 to 12, -3.7 to -3). The op is WriteShort or WriteLong by
  // parameter width. Saving uses command 7; otherwise command 0x13 is sent with noSave set. speed
  // 1.5 scales up to 15.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    port->ClearOps();
    // The call is timed so a saving write can be checked to take at least 30 ms.
    int64_t t0 = Clock::NowMicros();
    ASSERT_EQ(c.save ? WriteVal(kHandle, c.name, c.value) : WriteValNoSave(kHandle, c.name, c.value), 0);
    int64_t took = Clock::NowMicros() - t0;
    auto ops = port->Ops();
    ASSERT_EQ(ops.size(), 1u);
    EXPECT_EQ(ops[0].op, c.op);
    EXPECT_EQ(ops[0].cmd, c.cmd);
    EXPECT_EQ(ops[0].address, c.address);
    EXPECT_EQ(ops[0].value, c.raw);
    EXPECT_EQ(ops[0].noSave, !c.save);
    if (c.save) {
      EXPECT_GE(took, 30000);  // the pause after a saving write
    }
  }
}

// Converts by address without sending anything. -2.5 at 0x200 gives 0xFFFD8000, and 7.9 at 0x103
// gives 7.0, truncated as a write would be. An unknown address answers -703.
TEST_F(Exports, GetParamMotorValueIsADryRun) {
  double raw = 0;
  EXPECT_EQ(GetParamMotorValue(kHandle, 0x200, -2.5, &raw), 0);
  EXPECT_EQ(int(raw), int(0xFFFD8000u));
  EXPECT_EQ(GetParamMotorValue(kHandle, 0x103, 7.9, &raw), 0);
  EXPECT_EQ(raw, 7.0);
  EXPECT_EQ(GetParamMotorValue(kHandle, 0x999, 1, &raw), -703);
  EXPECT_TRUE(port->Ops().empty());
  // The same raw value WriteVal would send.
  ASSERT_EQ(WriteValNoSave(kHandle, "pos", -2.5), 0);
  EXPECT_EQ(port->Ops().at(0).value, int(0xFFFD8000u));
}

TEST_F(Exports, ExecScriptResults) {
  struct Case {
    const char* text;
    double in;
    int result;
    double out;
  } cases[] = {
      {"val=val*2\n", 1.5, 0, 3.0},
      {"x=1/0\n", 4, 1, 4},
      {" x=1\n", 4, -290, 4},
      {nullptr, 5, -701, 5},
      {"WRITE_SHORT 2\r\n", 0, 0, 0},
  };
  // out starts at -1 to show each result writes it. val=val*2 with 1.5 gives 3.0. Division by zero
  // returns 1, and a leading space returns -290; both leave out at the input. A null text gives
  // -701 with out still set. A CRLF line end is accepted.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "null");
    double out = -1;
    EXPECT_EQ(ExecScript(kHandle, c.text, c.in, &out), c.result);
    EXPECT_EQ(out, c.out);
  }
}

TEST_F(Exports, ScriptTextExportsSendTheirCommands) {
  struct Case {
    int (*call)(int);
    const char* op;
    int cmd;
    int address;
    int value;
  } cases[] = {
      {[](int h) { return StartPLC(h, 3); }, "SendCommandEx", 17, -1, 3},
      {[](int h) { return StartPLC(h, 7); }, "SendCommandEx", 17, -1, 7},
      {StopPLC, "SendCommandEx", 17, -1, 255},
      {StartStream, "SendCommand", 2, 0, 0},
      {StopStream, "SendCommand", 4, 0, 0},
      {ResetToFactoryDefault, "SendCommand", 25, 0, 0},
  };
  // Each export sends one command. StartPLC and StopPLC send 17 at address -1, carrying the
  // program or 255. The stream calls send 2 and 4, and factory reset sends 25. Program 8, like 9,
  // is refused with -301.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cmd);
    port->ClearOps();
    EXPECT_EQ(c.call(kHandle), 0);
    auto ops = port->Ops();
    ASSERT_EQ(ops.size(), 1u);
    EXPECT_EQ(ops[0].op, c.op);
    EXPECT_EQ(ops[0].cmd, c.cmd);
    EXPECT_EQ(ops[0].address, c.address);
    EXPECT_EQ(ops[0].value, c.value);
  }
  EXPECT_EQ(StartPLC(kHandle, 8), -301);
}

// OpenPort passes the port's open result through, and ClosePort answers 0. ModifyPriority 1 and 0
// map to RaisePriority and LowerPriority, recorded third and fourth after open and close. Firmware
// upload answers -704 here.
TEST_F(Exports, PortAndAddressExports) {
  char name[43];
  EXPECT_EQ(GetPortName(kHandle, name), 0);
  EXPECT_STREQ(name, "TEST0");
  int a = 0;
  EXPECT_EQ(GetParamAddress(kHandle, "pos", &a), 0);
  EXPECT_EQ(a, 0x200);
  EXPECT_EQ(GetParamAddress(kHandle, nullptr, &a), -703);
  EXPECT_EQ(GetParamAddress(kHandle, "nosuch", &a), -703);
  EXPECT_EQ(UploadDeviceFirmware(kHandle, "fw.bin"), -704);
  port->openResult = -5;
  EXPECT_EQ(OpenPort(kHandle), -5);
  EXPECT_EQ(ClosePort(kHandle), 0);
  EXPECT_EQ(ModifyPriority(kHandle, 1), 0);
  EXPECT_EQ(ModifyPriority(kHandle, 0), 0);
  auto ops = port->Ops();
  ASSERT_EQ(ops.size(), 4u);
  EXPECT_EQ(ops[2].op, "RaisePriority");
  EXPECT_EQ(ops[3].op, "LowerPriority");
}

TEST_F(Exports, DeviceSetUpTests) {
  double v = 0;
  // With the port marked closed, read, write, reset and script calls answer -302. ExecScript still
  // copies the input to out.
  port->open = 0;  // as an EtherCAT link that is closed
  EXPECT_EQ(ReadVal(kHandle, "gain", &v), -302);
  EXPECT_EQ(WriteVal(kHandle, "gain", 1), -302);
  EXPECT_EQ(ResetToFactoryDefault(kHandle), -302);
  v = 7;
  EXPECT_EQ(ExecScript(kHandle, "x=1\n", 3, &v), -302);
  EXPECT_EQ(v, 3);  // in is still written to out
  port->open = 1;

  Device* bare = new Device(1, (std::string(VEXO_FIXTURES) + "/core_device/tree*.dev").c_str());
  DeviceTable::Place(1, bare);
  // Handle 2 reaches slot 1, where the device built from the tree files without further setup
  // answers -300.
  EXPECT_EQ(ReadVal(2, "gain", &v), -300);
  EXPECT_EQ(WriteValNoSave(2, "gain", 1), -300);
  EXPECT_EQ(ExecScript(2, "x=1\n", 0, &v), -300);
}

// Program transfer: the drive answers command 13 with its header, then one
// word per further command 13, and confirms each command 12.
struct ProgramDrive {
  // Program words are returned one per command 13 after the header.
  std::vector<int> words;
  // info is packed above the word count in the header, so 3 words with info 2 give 0x0203.
  int info = 0;
  bool silent = false;
  bool confirm = true;
  size_t next = 0;
  // Every op is recorded under the mutex, since the responder runs on the port's thread while the
  // test reads received afterwards.
  std::vector<Op> received;
  std::mutex m;
  TestPort::Responder Responder() {
    return [this](const Op& op, std::vector<Datagram>& out) {
      std::lock_guard<std::mutex> g(m);
      received.push_back(op);
      // Writes are recorded but get no reply.
      if (op.op == "WriteShort" || op.op == "WriteLong") return;
      if (op.op == "SendCommand" && op.cmd == 13 && !silent) {
        if (next == 0)
          out.push_back(TestPort::Reply(13, 0, int(words.size()) | info << 8));
        else if (next <= words.size())
          out.push_back(TestPort::Reply(13, 0, words[next - 1]));
        // next counts every command 13 seen, so once all words are answered, further requests get
        // no reply.
        next++;
      }
      // Each command 12 is confirmed with a reply at its own address unless confirm is cleared.
      if (op.op == "SendCommandEx" && op.cmd == 12 && confirm) out.push_back(TestPort::Reply(12, op.address, 0));
    };
  }
};

TEST_F(Exports, LoadProgramReadsHeaderAndWords) {
  struct Case {
    std::vector<int> words;
    int info;
  } cases[] = {{{0x1111, -2, 0x7FFF}, 2}, {{}, 5}};
  // LoadProgram returns the header's word count and fills out and info. The empty program with
  // info 5 shows that a header of 0 words still delivers info.
  for (const Case& c : cases) {
    ProgramDrive pd;
    pd.words = c.words;
    pd.info = c.info;
    port->SetResponder(pd.Responder());
    short out[255] = {};
    int info = -1;
    int n = LoadProgram(kHandle, 4, out, &info);
    ASSERT_EQ(n, int(c.words.size()));
    EXPECT_EQ(info, c.info);
    for (size_t i = 0; i < c.words.size(); i++) EXPECT_EQ(out[i], short(c.words[i]));
    // The program is chosen first with a saving write of ip3.
    ASSERT_FALSE(pd.received.empty());
    EXPECT_EQ(pd.received[0].op, "WriteShort");
    EXPECT_EQ(pd.received[0].address, 3);
    EXPECT_EQ(pd.received[0].value, 4);
  }
  EXPECT_EQ(PendingRequests.Count(), 0);
}

TEST_F(Exports, LoadProgramOfASilentDriveGivesZeroAndLeavesInfo) {
  ProgramDrive pd;
  pd.silent = true;
  port->SetResponder(pd.Responder());
  short out[255];
  int info = -9;
  // With no header, LoadProgram returns 0 and never writes info.
  EXPECT_EQ(LoadProgram(kHandle, 0, out, &info), 0);
  EXPECT_EQ(info, -9);
  EXPECT_EQ(PendingRequests.Count(), 0);
}

TEST_F(Exports, ReadProgramFailsWithMinus1WhenAnnouncedWordsStopComing) {
  // Header announces 3 words but only the header comes.
  std::atomic<int> calls{0};
  // Only the first command 13 is answered, with a header of 3 words and info 0. ReadProgram must
  // give -1 instead of a short count.
  port->SetResponder([&calls](const Op& op, std::vector<Datagram>& out) {
    if (op.op == "SendCommand" && op.cmd == 13 && calls++ == 0) out.push_back(TestPort::Reply(13, 0, 3));
  });
  short out[255];
  EXPECT_EQ(device->ReadProgram(out), -1);
}

TEST_F(Exports, ProgramReaderNeverWritesBeyondItsWords) {
  ProgramReader& r = *device->programReader;
  r.Reset();
  // A header of 200 words followed by 400 word calls checks that count stops at Capacity and that
  // done is set whatever more data arrives.
  r.OnData(0, 0, 200, nullptr, 0);  // header: 200 words
  for (int i = 0; i < 400; i++) r.OnData(0, 0, i, nullptr, 0);
  EXPECT_LE(r.count.load(), ProgramReader::Capacity);
  EXPECT_EQ(r.done.load(), 1);
}

TEST_F(Exports, WriteProgramSendsHeaderThenWords) {
  ProgramDrive pd;
  port->SetResponder(pd.Responder());
  const short words[3] = {0x10, -2, 0x7FFF};
  // The result is the header value, 3 | 2 << 8 = 0x0203. It goes out at address 0, followed by
  // each word as command 12 at addresses 1 to 3.
  EXPECT_EQ(WriteProgram(kHandle, 1, words, 3, 2), 0x0203);
  std::vector<Op> sent;
  for (auto& o : pd.received)
    if (o.op == "SendCommandEx") sent.push_back(o);
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0].address, 0);
  EXPECT_EQ(sent[0].value, 0x0203);
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(sent[i + 1].cmd, 12);
    EXPECT_EQ(sent[i + 1].address, i + 1);
    EXPECT_EQ(sent[i + 1].value, int(words[i]));  // sign-extended
  }
  EXPECT_EQ(PendingRequests.Count(), 0);
}

TEST_F(Exports, WriteProgramEdgeCases) {
  ProgramDrive pd;
  pd.confirm = false;
  port->SetResponder(pd.Responder());
  const short words[2] = {1, 2};
  // Without confirmations the header value still comes back: 0 for no words and info 0, and 0x0500
  // for info 5.
  EXPECT_EQ(device->WriteProgram(words, 0, 0), 0);
  EXPECT_EQ(device->WriteProgram(words, 0, 5), 0x0500);
  // Unconfirmed words still all go out.
  EXPECT_EQ(device->WriteProgram(words, 2, 0), 2);
  // A send failure of -703 turns the result into -1, and no request is left registered.
  port->sendResult = -703;
  EXPECT_EQ(device->WriteProgram(words, 2, 0), -1);
  EXPECT_EQ(PendingRequests.Count(), 0);
}

// Streams: the callback gets the value converted by ON_READ, on the port's
// thread, under handle-1.
struct Collected {
  // calls holds slot, address and value per callback. The mutex is needed because callbacks run on
  // the port's thread while the test reads.
  std::mutex m;
  std::vector<std::tuple<int, int, double>> calls;
};
// Collect is a plain function pointer with no context, so it reaches the test's store through this
// global. Each test resets it to nullptr before its Collected goes out of scope.
Collected* collected = nullptr;
void VEXO_CALLBACK_CONV Collect(int slot, int address, double value, const unsigned char*, int) {
  std::lock_guard<std::mutex> g(collected->m);
  collected->calls.emplace_back(slot, address, value);
}

TEST_F(Exports, StreamedValuesAreConvertedAndDelivered) {
  Collected c;
  collected = &c;
  // Subscribing sends command 10 with the parameter's address.
  ASSERT_EQ(AddParamToStream(kHandle, "speed", Collect), 0);
  ASSERT_EQ(AddParamToStream(kHandle, "pos", Collect), 0);
  auto sent = port->OpsNamed("SendCommandEx");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].cmd, 10);
  EXPECT_EQ(sent[0].address, 0x210);

  double before = 0;
  // Sets val to 77 first, so the last check can show that stream conversions leave it untouched.
  ExecScript(kHandle, "\n", 77.0, &before);
  // Delivered values pass through ON_READ: speed 250 becomes 25.0 and pos 0x28000 becomes 2.5.
  // They reach Collect with slot 0, while an unknown address is dropped.
  port->Deliver(TestPort::Value(0x210, 250));
  port->Deliver(TestPort::Value(0x200, 0x00028000));
  port->Deliver(TestPort::Value(0x999, 1));  // no such parameter: dropped
  ASSERT_TRUE(port->WaitDelivered());
  ASSERT_EQ(c.calls.size(), 2u);
  EXPECT_EQ(c.calls[0], std::make_tuple(0, 0x210, 25.0));
  EXPECT_EQ(c.calls[1], std::make_tuple(0, 0x200, 2.5));
  EXPECT_EQ(device->table->ValueRegisterParam()->GetValue(), 77.0);  // "val" untouched

  // Removal sends command 11 and stops further callbacks for speed. Null or unknown names answer
  // -18.
  ASSERT_EQ(RemoveParamFromStream(kHandle, "speed"), 0);
  EXPECT_EQ(port->OpsNamed("SendCommandEx").back().cmd, 11);
  port->Deliver(TestPort::Value(0x210, 250));
  ASSERT_TRUE(port->WaitDelivered());
  EXPECT_EQ(c.calls.size(), 2u);
  EXPECT_EQ(AddParamToStream(kHandle, nullptr, Collect), -18);
  EXPECT_EQ(RemoveParamFromStream(kHandle, nullptr), -18);
  EXPECT_EQ(RemoveParamFromStream(kHandle, "nosuch"), -18);
  collected = nullptr;
}

TEST_F(Exports, StreamSubscriptionStaysWhenTheCommandFails) {
  // The subscribe command fails with -703, yet its registration stays. Remove is therefore still
  // needed to bring PendingRequests back to 0.
  port->sendResult = -1;
  EXPECT_EQ(AddParamToStream(kHandle, "gain", nullptr), -703);
  EXPECT_EQ(PendingRequests.Count(), 1);
  // A null callback: replies reach nothing, nothing crashes.
  port->Deliver(TestPort::Value(0x103, 5));
  ASSERT_TRUE(port->WaitDelivered());
  EXPECT_EQ(RemoveParamFromStream(kHandle, "gain"), 0);
  EXPECT_EQ(PendingRequests.Count(), 0);
}

TEST_F(Exports, ASecondSubscriptionReplacesTheFirst) {
  Collected c;
  collected = &c;
  // Subscribing a parameter twice keeps one registration, so each value calls back once. Two
  // StartWaitStep calls likewise add a single registration, hence 2.
  ASSERT_EQ(AddParamToStream(kHandle, "gain", Collect), 0);
  ASSERT_EQ(AddParamToStream(kHandle, "gain", Collect), 0);
  EXPECT_EQ(PendingRequests.Count(), 1);
  port->Deliver(TestPort::Value(0x103, 5));
  ASSERT_TRUE(port->WaitDelivered());
  EXPECT_EQ(c.calls.size(), 1u);
  ASSERT_EQ(StartWaitStep(kHandle, Collect), 0);
  ASSERT_EQ(StartWaitStep(kHandle, Collect), 0);
  EXPECT_EQ(PendingRequests.Count(), 2);
  collected = nullptr;
}

TEST_F(Exports, ConcurrentStreamCallsOnOneParameterReleaseEachRequestOnce) {
  // Two host threads replace and remove the same parameter's subscription:
  // every request is unregistered and released exactly once, and none is
  // left behind.
  auto worker = [] {
    // Each worker makes 300 adds and 100 removes. Racing calls may leave at most one registration,
    // which the final remove clears.
    for (int i = 0; i < 300; i++) {
      AddParamToStream(kHandle, "gain", nullptr);
      if (i % 3 == 0) RemoveParamFromStream(kHandle, "gain");
    }
  };
  std::thread a(worker), b(worker);
  a.join();
  b.join();
  EXPECT_LE(PendingRequests.Count(), 1);
  EXPECT_EQ(RemoveParamFromStream(kHandle, "gain"), 0);
  EXPECT_EQ(PendingRequests.Count(), 0);
}

TEST_F(Exports, WaitStepEventsReachTheCallbackUntilStopped) {
  Collected c;
  collected = &c;
  // Wait-step listens without sending. Only reply command 15 reaches the callback, with its
  // address and value. A repeated stop still answers 0, and a null callback is accepted.
  ASSERT_EQ(StartWaitStep(kHandle, Collect), 0);
  EXPECT_TRUE(port->Ops().empty());  // nothing is sent
  port->Deliver(TestPort::Reply(15, 0x44, 9));
  port->Deliver(TestPort::Reply(6, 0x44, 9));  // not a wait-step
  ASSERT_TRUE(port->WaitDelivered());
  ASSERT_EQ(c.calls.size(), 1u);
  EXPECT_EQ(c.calls[0], std::make_tuple(0, 0x44, 9.0));
  ASSERT_EQ(StopWaitStep(kHandle), 0);
  ASSERT_EQ(StopWaitStep(kHandle), 0);
  port->Deliver(TestPort::Reply(15, 0x44, 9));
  ASSERT_TRUE(port->WaitDelivered());
  EXPECT_EQ(c.calls.size(), 1u);
  EXPECT_EQ(StartWaitStep(kHandle, nullptr), 0);
  port->Deliver(TestPort::Reply(15, 0x44, 9));
  ASSERT_TRUE(port->WaitDelivered());
  collected = nullptr;
}

TEST_F(Exports, RetiringADeviceRemovesItsSubscriptions) {
  Collected c;
  collected = &c;
  ASSERT_EQ(AddParamToStream(kHandle, "gain", Collect), 0);
  ASSERT_EQ(StartWaitStep(kHandle, Collect), 0);
  EXPECT_EQ(PendingRequests.Count(), 2);
  // Another port keeps dispatching under slot 0 after the device is gone.
  TestPort other(0);
  // Retiring slot 0 removes both its registrations, so a port still delivering under slot 0
  // reaches no callback.
  DeviceTable::Retire(0);
  EXPECT_EQ(PendingRequests.Count(), 0);
  other.Deliver(TestPort::Value(0x103, 5));
  other.Deliver(TestPort::Reply(15, 1, 1));
  ASSERT_TRUE(other.WaitDelivered());
  EXPECT_TRUE(c.calls.empty());
  collected = nullptr;
}

TEST_F(Exports, ConversionsDoNotDisturbAReadWaitingOnTheSameInterpreter) {
  // The host reads gain; the drive answers late. Meanwhile streamed values of
  // speed are converted on the port's thread by the same interpreter.
  Collected c;
  collected = &c;
  ASSERT_EQ(AddParamToStream(kHandle, "speed", Collect), 0);
  std::atomic<bool> readSent{false};
  port->SetResponder([&](const Op& op, std::vector<Datagram>&) {
    if (op.op == "SendCommandEx" && op.cmd == 5) readSent = true;
  });
  double v = 0;
  int r = -1;
  std::thread host([&] { r = ReadVal(kHandle, "gain", &v); });
  // Waits up to 5 s for the READ to go out. If it never does, the host thread is joined before
  // failing so it cannot outlive the test's locals.
  for (int64_t end = Clock::NowMs() + 5000; !readSent && Clock::NowMs() < end;) std::this_thread::yield();
  if (!readSent) {
    host.join();
    FAIL() << "the READ was never sent";
  }
  // Fifty speed values converted meanwhile, i*10 becoming i, must not disturb the pending READ,
  // whose answer of 321 arrives last.
  for (int i = 0; i < 50; i++) port->Deliver(TestPort::Value(0x210, i * 10));
  ASSERT_TRUE(port->WaitDelivered());
  port->Deliver(TestPort::Value(0x103, 321));
  host.join();
  EXPECT_EQ(r, 0);
  EXPECT_EQ(v, 321.0);
  ASSERT_EQ(c.calls.size(), 50u);
  for (int i = 0; i < 50; i++) EXPECT_EQ(std::get<2>(c.calls[i]), double(i));
  collected = nullptr;
}

TEST_F(Exports, ConversionKeepsItsValueRegisterToItself) {
  Param* val = device->table->ValueRegisterParam();
  val->SetValue(77);
  device->table->At(device->table->FindByName("speed"))->SetRaw(420);
  double r = 0;
  // Convert runs the speed script on the raw 420 to give 42.0. It keeps val at 77 and sends no
  // READ.
  EXPECT_EQ(device->interpreter->Convert("speed", &r), 0);
  EXPECT_EQ(r, 42.0);
  EXPECT_EQ(val->GetValue(), 77.0);
  EXPECT_TRUE(port->Ops().empty());  // no READ goes out
}

TEST(MessageQueue, LinesComeOutOldestFirstThenEmpty) {
  char buf[MessageLog::MaxLine];
  GetVexoDllMessage(buf);
  EXPECT_STREQ(buf, "");
  DllMessages.Push("one");
  DllMessages.Push("two");
  // A 1000-character line is longer than MaxLine, so it comes out cut to MaxLine - 1 characters.
  DllMessages.Push(std::string(1000, 'x'));
  GetVexoDllMessage(buf);
  EXPECT_STREQ(buf, "one");
  GetVexoDllMessage(buf);
  EXPECT_STREQ(buf, "two");
  GetVexoDllMessage(buf);
  EXPECT_EQ(strlen(buf), MessageLog::MaxLine - 1);  // cut, never overrun
  GetVexoDllMessage(buf);
  EXPECT_STREQ(buf, "");
}

TEST(PixelFormatExport, FillsTheDescriptorAndAlwaysAnswersZero) {
  int dc = 0;
  // The export answers 0 whether the offered format is 0 or 3, and even with a null context. The
  // record keeps the last format, context and descriptor fields.
  PixelFormat::SetOffered(0);
  EXPECT_EQ(SetOpenGLPixelFormat(&dc), 0);
  PixelFormat::SetOffered(3);
  EXPECT_EQ(SetOpenGLPixelFormat(&dc), 0);
  PixelFormat::Record rec = PixelFormat::Last();
  EXPECT_EQ(rec.lastFormat, 3);
  EXPECT_EQ(rec.lastDeviceContext, &dc);
  EXPECT_EQ(rec.lastDescriptor.nSize, 40);
  EXPECT_EQ(rec.lastDescriptor.nVersion, 1);
  EXPECT_EQ(rec.lastDescriptor.dwFlags, 0x25u);
  EXPECT_EQ(rec.lastDescriptor.cColorBits, 24);
  EXPECT_EQ(rec.lastDescriptor.cDepthBits, 32);
  EXPECT_EQ(rec.lastDescriptor.iLayerType, 0);
  EXPECT_EQ(SetOpenGLPixelFormat(nullptr), 0);
}

}  // namespace
