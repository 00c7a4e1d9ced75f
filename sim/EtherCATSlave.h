#pragma once
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "sim/DriveModel.h"

namespace sim {

// Ways a simulated EtherCAT slave misbehaves.
struct SlaveMisbehaviour {
  bool refusePreop = false;      // PREOP request: AL status 0x11, status code 0x0011
  bool stuckInInit = false;      // PREOP request: AL status stays 1 (INIT)
  int wkcZeroAdo = -1;           // datagrams at this register get working counter 0
  bool sm1NeverFills = false;    // SM1's status never shows an answer
  bool wrongChecksum = false;    // firmware acknowledgements carry a wrong checksum
  int verifyMismatchBlock = -1;  // this verify answer (0 first) differs in one word
};

// One slave: its registers (station address 0x0010, AL control/status/code
// 0x0120/0x0130/0x0134, SyncManagers at 0x0800 with SM1's status at 0x080D,
// mailboxes 0x1000 and 0x1400) and, behind the VoE mailbox, a drive model.
// Drive commands (opcode 2) act on the model; replies, streamed values and
// wait-step events wait in a queue until a report request (opcode 5) takes
// up to 14 of them in a report (opcode 6). Firmware blocks (9) are kept and
// acknowledged (11) with the running checksum, verify requests (10) answered
// with the stored block, the start message (13) recorded.
//
// Strict where the layouts fix a value, as a drive would be: a SyncManager
// block other than the two 128-byte mailboxes (0x1000 written by the master,
// control 0x26; 0x1400 read by it, control 0x22; SM2 and SM3 disabled)
// leaves the mailbox inactive and PREOP refused (AL status code 0x0016);
// a mailbox message whose header or fixed fields are not those of its
// opcode (length, address: 1 in drive commands and report requests, the
// slave's station in the firmware transfer; a verify request's count and
// last flag against the block it asks for) is not carried out and gets a
// mailbox error reply. Each refusal prints one line on stderr.
//
// Threads: Read/Write run on the segment's thread; the model's stream and
// event replies arrive on other threads through Enqueue. lock_ guards all.
class EtherCATSlave {
 public:
  static constexpr int MemorySize = 0x2000;
  static constexpr size_t MaxQueued = 100000;

  explicit EtherCATSlave(DriveModel& model);
  // A read or write of len bytes at ado: false when the slave does not
  // process it (working counter not advanced).
  bool Read(uint16_t ado, uint8_t* data, uint16_t len);
  bool Write(uint16_t ado, const uint8_t* data, uint16_t len);
  void Enqueue(const Reply& r);

  uint16_t Station();
  uint16_t ALStatus();
  void SetMisbehaviour(const SlaveMisbehaviour& m);
  // Firmware as received: the words of every block of the last upload.
  std::vector<uint32_t> FirmwareWords();
  int FirmwareBlocks();
  int FirmwareStarts();
  // Replies dropped because nobody polled (queue full).
  long Dropped();
  // Replies ever queued for reports, and those still waiting.
  long Queued();
  size_t Pending();
  // Mailbox messages taken so far (drive commands, report requests, ...).
  long MailboxMessages();
  // Refusals so far (SyncManager set-up, mailbox messages) and the line
  // printed for the latest one.
  long Refusals();
  std::string LastRefusal();

  DriveModel& model;

 private:
  void OnMailboxLocked(const uint8_t* m);
  void AnswerLocked(const uint8_t* m, int length);
  void ReportLocked();
  void ALControlLocked(uint16_t requested);
  // Empty when the SyncManager block is the mailbox set-up, else what is
  // wrong with it.
  std::string SyncManagerFaultLocked() const;
  // What is wrong with a mailbox message, empty when nothing; *code is the
  // mailbox error code of the reply.
  std::string MessageFaultLocked(const uint8_t* m, uint16_t* code) const;
  void RefuseLocked(const std::string& why);
  void ErrorReplyLocked(uint16_t code);

  std::mutex lock_;
  uint8_t mem_[MemorySize] = {};
  bool sm1Full_ = false;
  std::deque<Reply> pending_;
  long dropped_ = 0;
  long messages_ = 0;
  long queued_ = 0;
  long refusals_ = 0;
  std::string lastRefusal_;
  SlaveMisbehaviour mis_;
  // firmware
  std::vector<std::vector<uint32_t>> blocks_;
  std::vector<uint8_t> lastFlags_;  // per block, as it came
  bool uploadEnded_ = true;
  uint32_t checksum_ = 0;
  size_t verifyAt_ = 0;
  int starts_ = 0;
};

}  // namespace sim
