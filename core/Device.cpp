/*
 * Ties one slot's parameter table, script interpreter and program transfer helpers to a bound
 * port. Value and script calls pass SetUpTests, then run the interpreter under the device's lock,
 * with values passing through the table's value register. Program reads and writes register a
 * handler with PendingRequests, send over the port, poll the handler with sleeps, and remove the
 * registration on every exit.
 */
#include "core/Device.h"

#include <cstring>

#include "core/DriveCommand.h"
#include "core/Param.h"
#include "core/ParamTable.h"
#include "core/Port.h"
#include "core/ProgramReader.h"
#include "core/ProgramWriteConfirmator.h"
#include "core/RequestRegistry.h"
#include "core/ScriptInterpreter.h"
#include "platform/Clock.h"
#include "vexo.h"

Device::Device(int slot_, const char* pattern) : slot(slot_) {
  table = new ParamTable(pattern);
  interpreter = new ScriptInterpreter(this, nullptr, table);
  programReader = new ProgramReader(this);
  writeConfirmator = new ProgramWriteConfirmator();
}

Device::~Device() {
  // The link goes first, so no receive thread still works on the table.
  if (port) {
    port->Close();
    port->Release();
    port = nullptr;
  }
  delete interpreter;
  delete table;
  delete programReader;
  delete writeConfirmator;
}

void Device::BindPort(Port* p) {
  port = p;
  interpreter->SetPort(p);
  if (p) {
    // The port takes the device's slot and one reference, which the destructor releases.
    p->slot = slot;
    p->AddRef();
  }
}

int Device::SetUpTests() const {
  if (!port || !interpreter || !table) return VEXO_ERR_NOT_SET_UP;
  if (!port->open) return VEXO_ERR_PORT_NOT_OPEN;
  return 0;
}

int Device::ReadVal(const char* name, double* value) {
  if (int r = SetUpTests()) return r;
  if (!name) return VEXO_ERR_BAD_NAME_OR_PROGRAM;
  // Names have at most 15 characters; a longer one names no parameter.
  char copy[16];
  size_t len = strnlen(name, sizeof copy);
  // strnlen stops at 16, so a 16-character name gives 16 and is refused.
  if (len >= sizeof copy) return VEXO_ERR_NO_SUCH_PARAM;
  memcpy(copy, name, len + 1);
  if (table->FindByName(copy) < 0) return VEXO_ERR_NO_SUCH_PARAM;
  FairRecursiveLock::Guard g(lock);
  // A read leaves its result in the value register parameter, which is fetched below.
  int r = interpreter->Execute(copy, ScriptInterpreter::Read, 0, 0);
  if (r != 0) return r;
  if (value) *value = table->ValueRegisterParam()->GetValue();
  return 0;
}

int Device::WriteVal(const char* name, double value, bool save) {
  if (int r = SetUpTests()) return r;
  if (table->FindByName(name) < 0) return VEXO_ERR_NO_SUCH_PARAM;
  FairRecursiveLock::Guard g(lock);
  // Staged in the value register for the write script, under the lock so no other call replaces
  // it.
  table->ValueRegisterParam()->SetValue(value);
  return interpreter->Execute(name, save ? ScriptInterpreter::WriteSave : ScriptInterpreter::WriteNoSave, 0, 0);
}

int Device::ExecScript(const char* text) {
  if (int r = SetUpTests()) return r;
  FairRecursiveLock::Guard g(lock);
  return interpreter->Execute(text, ScriptInterpreter::PlainText, 0, 0);
}

int Device::ResetToFactoryDefault() {
  if (int r = SetUpTests()) return r;
  port->SendCommand(DriveCommand::FactoryReset);
  return 0;
}

int Device::ReadProgram(short* words) {
  if (!words) return VEXO_ERR_SEND_OR_OPEN;
  Clock::SleepMs(10);
  programReader->Reset();
  // Registered before ProgramRead is sent, so the first word cannot arrive unhandled.
  Requests::Request* r = PendingRequests.Register(DriveCommand::ProgramData, -1, programReader, slot);
  if (port) port->SendCommand(DriveCommand::ProgramRead);
  int polls = 0;
  while (!programReader->done) {
    Clock::SleepMs(100);
    polls++;
    // Polls every 100 ms: fails once polls pass the reader's expected count plus one, or after 50
    // polls, about 5 s.
    if (polls - 1 > programReader->expected) {
      PendingRequests.Remove(r);
      return VEXO_ERR_SEND_OR_OPEN;
    }
    if (polls > 50) {
      PendingRequests.Remove(r);
      return VEXO_ERR_NO_REPLY;
    }
  }
  // Unregister first: no word may arrive while the words are copied.
  PendingRequests.Remove(r);
  int expected = programReader->expected;
  // At most 255 words are copied; words the reader never got are filled with 0.
  if (expected > 255) expected = 255;
  int have = programReader->count;
  for (int i = 0; i < expected; i++) words[i] = short(i < have ? programReader->words[i] : 0);
  return expected;
}

int Device::WriteProgram(const short* words, int count, int info) {
  Requests::Request* r = PendingRequests.Register(DriveCommand::ProgramWordConfirmed, -1, writeConfirmator, slot);
  writeConfirmator->Clear();
  // The header carries the count in 8 bits.
  if (count < 0 || !words) count = 0;
  if (count > 255) count = 255;
  // Count in the low byte, info in the high one: count 300 and info 2 give 255 | 0x200 = 0x2FF.
  int header = count | (info & 0xFF) << 8;
  if (!port || port->SendCommandEx(DriveCommand::ProgramWord, 0, header) != 0) {
    PendingRequests.Remove(r);
    return VEXO_ERR_SEND_OR_OPEN;
  }
  // Zero count and zero info: nothing follows the header.
  if (header == 0) {
    PendingRequests.Remove(r);
    return 0;
  }
  for (int n = 0; n < (header & 0xFF); n++) {
    // Waits at most 10 × 15 ms = 150 ms for the previous word's confirmation, then sends anyway.
    for (int i = 0; i < 10 && !writeConfirmator->confirmed; i++) Clock::SleepMs(15);
    writeConfirmator->Clear();
    // Word n goes with n + 1, since the header went with 0.
    if (port->SendCommandEx(DriveCommand::ProgramWord, n + 1, int(words[n])) != 0) {
      PendingRequests.Remove(r);
      return VEXO_ERR_SEND_OR_OPEN;
    }
  }
  PendingRequests.Remove(r);
  return header;
}
