#pragma once
#include <cstdint>
#include <deque>
#include <mutex>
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

  DriveModel& model;

 private:
  void OnMailboxLocked(const uint8_t* m);
  void AnswerLocked(const uint8_t* m, int length);
  void ReportLocked();
  void ALControlLocked(uint16_t requested);
  bool MailboxConfiguredLocked() const;

  std::mutex lock_;
  uint8_t mem_[MemorySize] = {};
  bool sm1Full_ = false;
  std::deque<Reply> pending_;
  long dropped_ = 0;
  long messages_ = 0;
  long queued_ = 0;
  SlaveMisbehaviour mis_;
  // firmware
  std::vector<std::vector<uint32_t>> blocks_;
  bool uploadEnded_ = true;
  uint32_t checksum_ = 0;
  size_t verifyAt_ = 0;
  int starts_ = 0;
};

}  // namespace sim
