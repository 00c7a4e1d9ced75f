/*
 * Emulates an EtherCAT slave in front of the drive model: the master reads and writes a byte array
 * of slave memory by address, and some writes set off behaviour. A write covering the AL control
 * word runs a state request. A write reaching the last byte of the SM0 mailbox hands the message
 * to OnMailboxLocked, which checks it, then carries out a drive command, a report, or a firmware
 * upload, verify or start, and leaves the answer in the SM1 mailbox for the master to read.
 * Drive-command replies and those given to Enqueue wait in a bounded queue until a report request
 * drains up to 14 of them. One mutex guards all state and is released around the model call.
 */
#include "sim/EtherCATSlave.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace sim {

namespace {
constexpr uint16_t kStation = 0x0010, kALControl = 0x0120, kALStatus = 0x0130, kALCode = 0x0134;
constexpr uint16_t kSM = 0x0800, kSM1Status = 0x080D, kMbxOut = 0x1000, kMbxIn = 0x1400, kMbxSize = 128;

// Little-endian accessors: bytes 0x34 0x12 make the word 0x1234.
uint16_t Word(const uint8_t* b) { return uint16_t(b[0] | b[1] << 8); }
uint32_t Dword(const uint8_t* b) { return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24; }
void PutWord(uint8_t* b, uint16_t v) { b[0] = uint8_t(v); b[1] = uint8_t(v >> 8); }
void PutDword(uint8_t* b, uint32_t v) { for (int i = 0; i < 4; i++) b[i] = uint8_t(v >> (8 * i)); }

// Mailbox error codes of an error reply.
constexpr uint16_t kErrSyntax = 0x0001, kErrUnsupportedProtocol = 0x0002, kErrServiceNotSupported = 0x0004,
                   kErrInvalidHeader = 0x0005, kErrInvalidSize = 0x0008;
// The report request's bytes after its opcode, up to its declared end.
const uint8_t kReportRequestBody[15] = {0x05, 0x04, 0x09, 0, 0, 0, 0, 0, 0, 0, 0, 0x72, 0x6F, 0x6F, 0x74};

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
// vsnprintf bounds the text to the buffer, so longer messages are cut to 199 characters.
std::string Format(const char* format, ...) {
  char text[200];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return text;
}

// Mailbox header, VoE header and opcode of an answer.
void Header(uint8_t* m, uint16_t length, uint8_t opcode) {
  // The mailbox length counts the bytes after the 6-byte mailbox header, so an answer of only the
  // opcode at byte 12 has length 7.
  PutWord(m, length);
  PutWord(m + 2, 0);
  m[4] = 0;
  m[5] = 0x0F;
  // The VoE vendor and type match what MessageFaultLocked requires of requests.
  PutDword(m + 6, 0x703);
  PutWord(m + 10, 1);
  m[12] = opcode;
}
}  // namespace

// AL status starts at 1, the Init state.
EtherCATSlave::EtherCATSlave(DriveModel& m) : model(m) { PutWord(mem_ + kALStatus, 1); }

bool EtherCATSlave::Read(uint16_t ado, uint8_t* data, uint16_t len) {
  std::lock_guard<std::mutex> g(lock_);
  // An access to mis_.wkcZeroAdo fails whole: nothing is copied or changed, and the caller gets
  // false.
  if (mis_.wkcZeroAdo >= 0 && ado == uint16_t(mis_.wkcZeroAdo)) return false;
  // SM1's status byte is refreshed before each read: 0x08 while an answer waits, unless
  // sm1NeverFills hides it.
  mem_[kSM1Status] = sm1Full_ && !mis_.sm1NeverFills ? 0x08 : 0x00;
  for (uint16_t i = 0; i < len; i++) {
    uint32_t at = uint32_t(ado) + i;
    data[i] = at < MemorySize ? mem_[at] : 0;
  }
  // Reading the last byte of SM1's mailbox empties it.
  if (uint32_t(ado) <= kMbxIn + kMbxSize - 1 && uint32_t(ado) + len >= kMbxIn + kMbxSize) sm1Full_ = false;
  return true;
}

bool EtherCATSlave::Write(uint16_t ado, const uint8_t* data, uint16_t len) {
  std::lock_guard<std::mutex> g(lock_);
  if (mis_.wkcZeroAdo >= 0 && ado == uint16_t(mis_.wkcZeroAdo)) return false;
  for (uint16_t i = 0; i < len; i++) {
    uint32_t at = uint32_t(ado) + i;
    // AL status and SM1's status belong to the slave.
    if (at < MemorySize && !(at >= kALStatus && at < kALStatus + 2) && !(at >= kALCode && at < kALCode + 2))
      mem_[at] = data[i];
  }
  // Only a write covering both AL control bytes runs a state request; a one-byte write to 0x0120
  // does not.
  if (ado <= kALControl && uint32_t(ado) + len >= kALControl + 2u) ALControlLocked(Word(mem_ + kALControl));
  // A message is taken when the last byte of SM0's mailbox is written, and
  // only through an active mailbox SyncManager: otherwise it is plain memory.
  if (ado <= kMbxOut && uint32_t(ado) + len >= kMbxOut + kMbxSize) {
    std::string fault = SyncManagerFaultLocked();
    if (fault.empty())
      OnMailboxLocked(mem_ + kMbxOut);
    else
      RefuseLocked("mailbox write ignored, mailbox SyncManagers not set up: " + fault);
  }
  return true;
}

// Each SyncManager takes 8 bytes from kSM: start word, length word, control byte 4 and activate
// byte 6. SM0 and SM1 must match the mailbox layout exactly; the first mismatch is named, SM0
// before SM1.
std::string EtherCATSlave::SyncManagerFaultLocked() const {
  struct Mailbox {
    int sm;
    uint16_t start;
    uint8_t control;  // mailbox mode, direction, interrupt in the AL event register
  };
  const Mailbox mailboxes[] = {{0, kMbxOut, 0x26}, {1, kMbxIn, 0x22}};
  for (const Mailbox& b : mailboxes) {
    const uint8_t* c = mem_ + kSM + 8 * b.sm;
    if (Word(c) != b.start) return Format("SM%d start 0x%04x, expected 0x%04x", b.sm, Word(c), b.start);
    if (Word(c + 2) != kMbxSize) return Format("SM%d length %u, expected %u", b.sm, Word(c + 2), kMbxSize);
    if (c[4] != b.control) return Format("SM%d control 0x%02x, expected 0x%02x", b.sm, c[4], b.control);
    if (c[6] != 0x01) return Format("SM%d activate 0x%02x, expected 0x01", b.sm, c[6]);
  }
  // No process data: SM2 and SM3 stay disabled (their status and PDI
  // control bytes belong to the slave).
  for (int sm = 2; sm < 4; sm++) {
    const uint8_t* c = mem_ + kSM + 8 * sm;
    for (int i : {0, 1, 2, 3, 4, 6})
      if (c[i] != 0) return Format("SM%d byte %d 0x%02x, expected 0 (disabled)", sm, i, c[i]);
  }
  return std::string();
}

void EtherCATSlave::RefuseLocked(const std::string& why) {
  // Each refusal is counted, kept as LastRefusal with the station prefix and logged.
  refusals_++;
  lastRefusal_ = Format("ecat slave %u: ", Word(mem_ + kStation)) + why;
  fprintf(stderr, "%s\n", lastRefusal_.c_str());
}

// An EtherCAT mailbox error reply: header of type 0 (error), service 1,
// the error code.
void EtherCATSlave::ErrorReplyLocked(uint16_t code) {
  uint8_t answer[kMbxSize] = {};
  // Length 4 covers the service and code words after the header, and type 0 in byte 5 marks an
  // error reply.
  PutWord(answer, 4);
  PutWord(answer + 2, Word(mem_ + kStation));
  answer[5] = 0x00;
  PutWord(answer + 6, 0x0001);
  PutWord(answer + 8, code);
  AnswerLocked(answer, kMbxSize);
}

// Checks in a fixed order: mailbox type, exact header bytes, VoE vendor and type, opcode, address,
// length, then bytes specific to the opcode. The first failure sets *code and returns its text.
// Every check in the last switch reports the syntax error code; an empty result means the message
// is accepted.
std::string EtherCATSlave::MessageFaultLocked(const uint8_t* m, uint16_t* code) const {
  const uint16_t length = Word(m), address = Word(m + 2), station = Word(mem_ + kStation);
  const uint8_t op = m[12];
  // The type is tested before the exact header bytes, so a message that is not VoE gets the
  // unsupported-protocol code, not the invalid-header code.
  if ((m[5] & 0x0F) != 0x0F) {
    *code = kErrUnsupportedProtocol;
    return Format("mailbox type %u, not VoE (15)", m[5] & 0x0F);
  }
  if (m[4] != 0 || m[5] != 0x0F) {
    *code = kErrInvalidHeader;
    return Format("channel/priority 0x%02x and type/counter 0x%02x, expected 0x00 and 0x0f", m[4], m[5]);
  }
  if (Dword(m + 6) != 0x703 || Word(m + 10) != 1) {
    *code = kErrServiceNotSupported;
    return Format("VoE vendor 0x%x type %u, expected 0x703 type 1", Dword(m + 6), Word(m + 10));
  }
  // Opcodes 9, 10 and 13 must carry the slave's own station as address; 2 and 5 must carry 1.
  uint16_t wantLength = 0, wantAddress = station;
  switch (op) {
    case 2:  // drive command and report request: address 1
    case 5:
      wantLength = 22;
      wantAddress = 1;
      break;
    case 9:
      if (m[14] > 28) {
        *code = kErrInvalidSize;
        return Format("firmware block of %u words, at most 28", m[14]);
      }
      // A firmware block's length grows with the word count in byte 14: 28 words give 16 + 112 =
      // 128, the whole mailbox.
      wantLength = uint16_t(16 + 4 * m[14]);
      break;
    case 10:
      wantLength = 128;
      break;
    case 13:
      wantLength = 16;
      break;
    default:
      *code = kErrServiceNotSupported;
      return Format("opcode %u unknown", op);
  }
  if (address != wantAddress) {
    *code = kErrInvalidHeader;
    return Format("opcode %u: address %u, expected %u", op, address, wantAddress);
  }
  if (length != wantLength) {
    *code = kErrInvalidSize;
    return Format("opcode %u: length %u, expected %u", op, length, wantLength);
  }
  *code = kErrSyntax;
  switch (op) {
    case 2:
      if (m[20] != 0) return Format("drive command byte 20 0x%02x, expected 0", m[20]);
      break;
    case 5:
      for (int i = 0; i < 15; i++)
        if (m[13 + i] != kReportRequestBody[i])
          return Format("report request byte %d 0x%02x, expected 0x%02x", 13 + i, m[13 + i], kReportRequestBody[i]);
      break;
    case 9:
      if (m[13] != 0 || m[15] > 1) return Format("firmware block bytes 13 and 15: %u %u, expected 0 and 0 or 1", m[13], m[15]);
      break;
    case 10:
      if (m[13] != 0) return Format("verify byte 13 %u, expected 0", m[13]);
      // Verify requests must follow the stored blocks in order, echoing each block's word count
      // and last flag; a request past the last block is refused.
      if (verifyAt_ >= blocks_.size()) return Format("verify request for block %zu of %zu", verifyAt_ + 1, blocks_.size());
      if (size_t(m[14]) != blocks_[verifyAt_].size())
        return Format("verify count %u, block %zu has %zu words", m[14], verifyAt_ + 1, blocks_[verifyAt_].size());
      if (m[15] != lastFlags_[verifyAt_])
        return Format("verify last flag %u, block %zu came with %u", m[15], verifyAt_ + 1, lastFlags_[verifyAt_]);
      break;
    case 13:
      if (m[13] != 0 || m[14] != 0 || m[15] != 0)
        return Format("start bytes 13-15 %u %u %u, expected 0 0 0", m[13], m[14], m[15]);
      break;
    default:
      break;
  }
  return std::string();
}

void EtherCATSlave::ALControlLocked(uint16_t requested) {
  // Only the low nibble is the requested state, and every state but 2 (PreOp) is taken as
  // requested. PreOp stays at Init with stuckInInit, is refused with the error flag (status 0x11)
  // and code 0x0011 with refusePreop, and otherwise needs valid SyncManagers.
  uint16_t state = requested & 0x0F;
  uint16_t status = state, code = 0;
  if (state == 2) {
    if (mis_.stuckInInit) {
      status = 1;
    } else if (mis_.refusePreop) {
      status = 0x11;
      code = 0x0011;
    } else {
      std::string fault = SyncManagerFaultLocked();
      if (!fault.empty()) {
        status = 0x11;
        code = 0x0016;  // invalid mailbox configuration
        RefuseLocked("PREOP refused (AL status code 0x0016): " + fault);
      }
    }
  }
  PutWord(mem_ + kALStatus, status);
  PutWord(mem_ + kALCode, code);
}

void EtherCATSlave::AnswerLocked(const uint8_t* m, int length) {
  // The whole mailbox is cleared first, so a short answer leaves no bytes of an earlier one. An
  // answer still unread is overwritten.
  memset(mem_ + kMbxIn, 0, kMbxSize);
  memcpy(mem_ + kMbxIn, m, size_t(length));
  sm1Full_ = true;
}

void EtherCATSlave::Enqueue(const Reply& r) {
  std::lock_guard<std::mutex> g(lock_);
  // The queue is bounded by MaxQueued; replies over the bound are counted in dropped_ and lost.
  if (pending_.size() >= MaxQueued) {
    dropped_++;
    return;
  }
  pending_.push_back(r);
  queued_++;
}

void EtherCATSlave::ReportLocked() {
  uint8_t m[kMbxSize] = {};
  int n = 0;
  // Up to 14 queued replies, oldest first, go out as 8-byte entries from byte 13: type, address
  // high and low byte, then the value as 4 little-endian bytes. Fourteen entries end at byte 125,
  // inside the 128-byte mailbox. A short reply's address -1 goes out as 0xFF 0xFF.
  while (n < 14 && !pending_.empty()) {
    const Reply& r = pending_.front();
    uint8_t* e = m + 13 + 8 * n;
    e[0] = r.type;
    e[1] = uint8_t(r.address >> 8);
    e[2] = uint8_t(r.address);
    uint32_t v = uint32_t(r.value);
    // A 16-bit value is sign-extended from its low 16 bits before packing.
    if (!r.is32) v = uint32_t(int32_t(int16_t(uint16_t(v))));
    PutDword(e + 3, v);
    pending_.pop_front();
    n++;
  }
  // Length 7 + 8n counts the opcode and the entries: 3 replies give 31, and an empty queue gives a
  // report of 7.
  Header(m, uint16_t(7 + 8 * n), 6);
  AnswerLocked(m, kMbxSize);
}

void EtherCATSlave::OnMailboxLocked(const uint8_t* m) {
  // A refused message still counts in messages_ and gets an error reply in SM1.
  messages_++;
  uint16_t error = 0;
  std::string fault = MessageFaultLocked(m, &error);
  if (!fault.empty()) {
    RefuseLocked(Format("mailbox message refused (error 0x%04x): ", error) + fault);
    ErrorReplyLocked(error);
    return;
  }
  uint8_t answer[kMbxSize] = {};
  switch (m[12]) {
    case 2: {  // drive command: its replies wait for the next report
      uint8_t cmd = m[13];
      int address = m[14] << 8 | m[15];
      int32_t value = int32_t(Dword(m + 16));
      lock_.unlock();  // the model's sink may call Enqueue
      std::vector<Reply> replies = model.Handle(cmd, address, value, false);
      lock_.lock();
      for (const Reply& r : replies) {
        // The queue keeps the bound used by Enqueue. The direct answer carries no replies; the
        // master collects them with a report request.
        if (pending_.size() >= MaxQueued) dropped_++;
        else {
          pending_.push_back(r);
          queued_++;
        }
      }
      Header(answer, 7, 6);
      AnswerLocked(answer, kMbxSize);
      return;
    }
    case 5:
      ReportLocked();
      return;
    case 9: {  // firmware block
      // A block after the one flagged last starts a new upload, clearing the stored blocks, flags,
      // checksum and verify position.
      if (uploadEnded_) {
        blocks_.clear();
        lastFlags_.clear();
        checksum_ = 0;
        uploadEnded_ = false;
        verifyAt_ = 0;
      }
      int n = m[14] > 28 ? 28 : m[14];
      std::vector<uint32_t> words;
      for (int i = 0; i < n; i++) words.push_back(Dword(m + 16 + 4 * i));
      // The checksum is the XOR of every word of the upload so far, sent back at byte 16 after
      // each block; wrongChecksum alters it with a fixed mask.
      for (uint32_t w : words) checksum_ ^= w;
      blocks_.push_back(words);
      lastFlags_.push_back(m[15]);
      if (m[15]) uploadEnded_ = true;
      Header(answer, 14, 11);
      PutDword(answer + 16, mis_.wrongChecksum ? checksum_ ^ 0x5A5A5A5Au : checksum_);
      AnswerLocked(answer, kMbxSize);
      return;
    }
    case 10: {  // verify: the next stored block
      Header(answer, 128, 10);
      if (verifyAt_ < blocks_.size()) {
        std::vector<uint32_t> words = blocks_[verifyAt_];
        // verifyMismatchBlock, counted from 0, flips the low bit of that block's first word in the
        // copy sent back; the stored block stays as received.
        if (int(verifyAt_) == mis_.verifyMismatchBlock && !words.empty()) words[0] ^= 1;
        for (size_t i = 0; i < words.size(); i++) PutDword(answer + 16 + 4 * i, words[i]);
      }
      verifyAt_++;
      AnswerLocked(answer, kMbxSize);
      return;
    }
    case 13:
      starts_++;
      // A start sets the verify position back to the first block; the stored blocks stay.
      verifyAt_ = 0;
      Header(answer, 7, 13);
      AnswerLocked(answer, kMbxSize);
      return;
    default:
      return;
  }
}

uint16_t EtherCATSlave::Station() {
  std::lock_guard<std::mutex> g(lock_);
  return Word(mem_ + kStation);
}

uint16_t EtherCATSlave::ALStatus() {
  std::lock_guard<std::mutex> g(lock_);
  return Word(mem_ + kALStatus);
}

void EtherCATSlave::SetMisbehaviour(const SlaveMisbehaviour& m) {
  std::lock_guard<std::mutex> g(lock_);
  mis_ = m;
}

std::vector<uint32_t> EtherCATSlave::FirmwareWords() {
  std::lock_guard<std::mutex> g(lock_);
  std::vector<uint32_t> all;
  // Blocks are joined in the order they came.
  for (const auto& b : blocks_) all.insert(all.end(), b.begin(), b.end());
  return all;
}

int EtherCATSlave::FirmwareBlocks() {
  std::lock_guard<std::mutex> g(lock_);
  return int(blocks_.size());
}

int EtherCATSlave::FirmwareStarts() {
  std::lock_guard<std::mutex> g(lock_);
  return starts_;
}

long EtherCATSlave::Dropped() {
  std::lock_guard<std::mutex> g(lock_);
  return dropped_;
}

long EtherCATSlave::Queued() {
  std::lock_guard<std::mutex> g(lock_);
  return queued_;
}

size_t EtherCATSlave::Pending() {
  std::lock_guard<std::mutex> g(lock_);
  return pending_.size();
}

long EtherCATSlave::MailboxMessages() {
  std::lock_guard<std::mutex> g(lock_);
  return messages_;
}

long EtherCATSlave::Refusals() {
  std::lock_guard<std::mutex> g(lock_);
  return refusals_;
}

std::string EtherCATSlave::LastRefusal() {
  std::lock_guard<std::mutex> g(lock_);
  return lastRefusal_;
}

}  // namespace sim
