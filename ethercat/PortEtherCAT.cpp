/*
 * Brings one slave from address assignment through INIT to PREOP, then turns drive commands into
 * fixed-layout VoE messages for the master's mailbox queue. BringUp runs once from the
 * constructor. It assigns the address, requests each state through the AL control register and
 * polls the AL status with PollState until a judge accepts or rejects the state. The command
 * methods all go through Queue and BuildVoECommand and return without waiting for the drive.
 */
#include "ethercat/PortEtherCAT.h"

#include <cstdio>
#include <cstring>

#include "core/RequestRegistry.h"
#include "ethercat/DispatcherEtherCAT.h"
#include "ethercat/ParamReader.h"
#include "ethercat/ParamWriter.h"
#include "ethercat/SMConfigurator.h"
#include "ethercat/StationAddressAssigner.h"
#include "ethercat/VoEMessage.h"
#include "platform/Clock.h"
#include "vexo.h"

namespace {
// SM0: master-to-slave mailbox at 0x1000, SM1: slave-to-master at 0x1400,
// 128 bytes each; SM2 and SM3 disabled.
const uint8_t kSyncManagers[32] = {0x00, 0x10, 0x80, 0x00, 0x26, 0x00, 0x01, 0x00,
                                   0x00, 0x14, 0x80, 0x00, 0x22, 0x00, 0x01, 0x00};

// Reads the AL status code register to show why the slave raised its error bit.
void PrintStatusCode(DispatcherEtherCAT* master, uint16_t station) {
  ParamReader code(master, station, 0x0134, 2);
  code.Run();
  printf("Error: status code is 0x%x!\n", code.value);
}

// Polls the AL status until done(v) says 1 (reached) or -1 (failed), or the
// bound passes (failed). Polls after the first wait 1 ms, so a slave that
// takes its time is not flooded.
template <class Judge>
bool PollState(ParamReader& status, Judge&& judge) {
  // At least one poll always happens. The bound is checked after each read, so the last read may
  // start just past the deadline.
  const int64_t deadline = Clock::NowMs() + PortEtherCAT::StatePollMs;
  for (bool first = true;; first = false) {
    if (!first) Clock::SleepMs(1);
    status.Run();
    int verdict = judge(status.value);
    if (verdict != 0) return verdict > 0;
    if (Clock::NowMs() > deadline) return false;
  }
}
}  // namespace

PortEtherCAT::PortEtherCAT(DispatcherEtherCAT* m, uint16_t s) : master(m), station(s) {
  open = 0;
  node = -1;
  BringUp();
}

void PortEtherCAT::BringUp() {
  // The address is assigned first because every later datagram reaches the slave through it.
  StationAddressAssigner(master, station).Run();
  ParamReader status(master, station, 0x0130, 2);
  printf("Trying to set state 1(INIT)\n");
  ParamWriter(master, station, 0x0120, 1).Run();
  bool init = PollState(status, [&](uint16_t v) {
    // In the INIT poll the error bit prints the code but polling goes on, so INIT can still be
    // reached before the deadline.
    if (v & 0x10) {
      PrintStatusCode(master, station);
      return 0;
    }
    if (v == 1) {
      printf("State set to INIT(1)!!!\n");
      return 1;
    }
    return 0;
  });
  if (!init) throw "Slave error";
  // The mailbox SyncManagers are set while the slave is in INIT, before PREOP is requested.
  SMConfigurator(master, station, 0x0800, kSyncManagers, sizeof kSyncManagers).Run();
  printf("Trying to set state 2(PREOP)\n");
  ParamWriter(master, station, 0x0120, 2).Run();
  bool preop = PollState(status, [&](uint16_t v) {
    // Here an error bit or a zero status rejects at once; for example, 0x12 fails and 0x02
    // succeeds.
    if ((v & 0x10) || v == 0) {
      PrintStatusCode(master, station);
      return -1;
    }
    if (v == 2) {
      printf("State set to PREOP(2)!!!\n");
      return 1;
    }
    return 0;
  });
  if (!preop) throw "Slave error";
}

int PortEtherCAT::Open() {
  open = 1;
  master->Wake();
  return 0;
}

int PortEtherCAT::Close() {
  open = 0;
  return 0;
}

int PortEtherCAT::Write(const char*, int) { return 0; }

int PortEtherCAT::BuildCommand(uint8_t*, int, int, int, bool) { return VEXO_ERR_NOT_OFFERED; }

int PortEtherCAT::BuildVoECommand(WriteData& out, int cmd, int address, int value, bool is32) const {
  memset(out.message, 0, sizeof out.message);
  out.station = station;
  uint8_t* m = out.message;
  // The header's length is 22 and its address is 1 whatever the station; the station goes only
  // into out.station.
  VoEMessage::WriteHeader(m, 22, 1, VoEMessage::DriveCommand);
  m[13] = uint8_t(cmd);
  // The address goes high byte first and the value low byte first; for example, address 0x0123
  // with value 0x12345678 and is32 false gives 01 23 78 56 00 00.
  m[14] = uint8_t(address >> 8);
  m[15] = uint8_t(address);
  uint32_t v = uint32_t(value);
  m[16] = uint8_t(v);
  m[17] = uint8_t(v >> 8);
  m[18] = is32 ? uint8_t(v >> 16) : 0;
  m[19] = is32 ? uint8_t(v >> 24) : 0;
  m[20] = 0;
  out.length = WriteData::Size;
  return WriteData::Size;
}

int PortEtherCAT::Queue(int cmd, int address, int value, bool is32) {
  WriteData record;
  BuildVoECommand(record, cmd, address, value, is32);
  master->QueueMailbox(record);
  return 0;
}

int PortEtherCAT::SendCommand(int cmd) { return Queue(cmd, 0, 0, true); }

int PortEtherCAT::WriteShort(int address, int value, bool noSave) {
  // noSave picks command 0x13 instead of 0x07.
  return Queue(noSave ? 0x13 : 0x07, address, value, false);
}

int PortEtherCAT::WriteLong(int address, int value, bool noSave) {
  return Queue(noSave ? 0x13 : 0x07, address, value, true);
}

int PortEtherCAT::SendCommandEx(int cmd, int address, int value) { return Queue(cmd, address, value, true); }

// For example, station 3 gives "ECAT:3".
void PortEtherCAT::GetName(char* out) { sprintf(out, "ECAT:%d", station); }

void PortEtherCAT::OnDeviceReply(const Datagram& d) { DispatchReply(slot, d, this); }
