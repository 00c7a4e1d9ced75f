#include "sim/EtherCATSlave.h"

#include <cstring>

namespace sim {

namespace {
constexpr uint16_t kStation = 0x0010, kALControl = 0x0120, kALStatus = 0x0130, kALCode = 0x0134;
constexpr uint16_t kSM = 0x0800, kSM1Status = 0x080D, kMbxOut = 0x1000, kMbxIn = 0x1400, kMbxSize = 128;

uint16_t Word(const uint8_t* b) { return uint16_t(b[0] | b[1] << 8); }
uint32_t Dword(const uint8_t* b) { return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24; }
void PutWord(uint8_t* b, uint16_t v) { b[0] = uint8_t(v); b[1] = uint8_t(v >> 8); }
void PutDword(uint8_t* b, uint32_t v) { for (int i = 0; i < 4; i++) b[i] = uint8_t(v >> (8 * i)); }

// Mailbox header, VoE header and opcode of an answer.
void Header(uint8_t* m, uint16_t length, uint8_t opcode) {
  PutWord(m, length);
  PutWord(m + 2, 0);
  m[4] = 0;
  m[5] = 0x0F;
  PutDword(m + 6, 0x703);
  PutWord(m + 10, 1);
  m[12] = opcode;
}
}  // namespace

EtherCATSlave::EtherCATSlave(DriveModel& m) : model(m) { PutWord(mem_ + kALStatus, 1); }

bool EtherCATSlave::Read(uint16_t ado, uint8_t* data, uint16_t len) {
  std::lock_guard<std::mutex> g(lock_);
  if (mis_.wkcZeroAdo >= 0 && ado == uint16_t(mis_.wkcZeroAdo)) return false;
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
  if (ado <= kALControl && uint32_t(ado) + len >= kALControl + 2u) ALControlLocked(Word(mem_ + kALControl));
  // A message is taken when the last byte of SM0's mailbox is written.
  if (ado <= kMbxOut && uint32_t(ado) + len >= kMbxOut + kMbxSize) OnMailboxLocked(mem_ + kMbxOut);
  return true;
}

bool EtherCATSlave::MailboxConfiguredLocked() const {
  const uint8_t* s = mem_ + kSM;
  return Word(s) == kMbxOut && Word(s + 2) == kMbxSize && s[6] == 1 && Word(s + 8) == kMbxIn &&
         Word(s + 10) == kMbxSize && s[14] == 1;
}

void EtherCATSlave::ALControlLocked(uint16_t requested) {
  uint16_t state = requested & 0x0F;
  uint16_t status = state, code = 0;
  if (state == 2) {
    if (mis_.stuckInInit) {
      status = 1;
    } else if (mis_.refusePreop) {
      status = 0x11;
      code = 0x0011;
    } else if (!MailboxConfiguredLocked()) {
      status = 0x11;
      code = 0x0016;  // invalid mailbox configuration
    }
  }
  PutWord(mem_ + kALStatus, status);
  PutWord(mem_ + kALCode, code);
}

void EtherCATSlave::AnswerLocked(const uint8_t* m, int length) {
  memset(mem_ + kMbxIn, 0, kMbxSize);
  memcpy(mem_ + kMbxIn, m, size_t(length));
  sm1Full_ = true;
}

void EtherCATSlave::Enqueue(const Reply& r) {
  std::lock_guard<std::mutex> g(lock_);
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
  while (n < 14 && !pending_.empty()) {
    const Reply& r = pending_.front();
    uint8_t* e = m + 13 + 8 * n;
    e[0] = r.type;
    e[1] = uint8_t(r.address >> 8);
    e[2] = uint8_t(r.address);
    uint32_t v = uint32_t(r.value);
    if (!r.is32) v = uint32_t(int32_t(int16_t(uint16_t(v))));
    PutDword(e + 3, v);
    pending_.pop_front();
    n++;
  }
  Header(m, uint16_t(7 + 8 * n), 6);
  AnswerLocked(m, kMbxSize);
}

void EtherCATSlave::OnMailboxLocked(const uint8_t* m) {
  messages_++;
  if (m[5] != 0x0F || Dword(m + 6) != 0x703 || Word(m + 10) != 1) return;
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
      if (uploadEnded_) {
        blocks_.clear();
        checksum_ = 0;
        uploadEnded_ = false;
        verifyAt_ = 0;
      }
      int n = m[14] > 28 ? 28 : m[14];
      std::vector<uint32_t> words;
      for (int i = 0; i < n; i++) words.push_back(Dword(m + 16 + 4 * i));
      for (uint32_t w : words) checksum_ ^= w;
      blocks_.push_back(words);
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
        if (int(verifyAt_) == mis_.verifyMismatchBlock && !words.empty()) words[0] ^= 1;
        for (size_t i = 0; i < words.size(); i++) PutDword(answer + 16 + 4 * i, words[i]);
      }
      verifyAt_++;
      AnswerLocked(answer, kMbxSize);
      return;
    }
    case 13:
      starts_++;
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

}  // namespace sim
