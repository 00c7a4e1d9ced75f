/*
 * Implements the simulated drive: description text becomes parameters keyed by address, and Handle
 * carries out each command under the single mutex. Every outgoing batch passes through
 * FilterLocked, so silence, drops and corruption apply alike to command answers, stream ticks and
 * wait-step events. Reads of the poison address go through AnswerReadLocked, which may put a stray
 * reply before the answer or send the answer late. Handle also records each command in a bounded
 * history and wakes CommandsSince waiters through the condition variable. Values cross between raw
 * integers and scaled doubles only through ToRaw and FromRaw.
 */
#include "sim/DriveModel.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace sim {

namespace {

// Reads a number in `base` the way the description-file parser does: blanks,
// sign, optional 0x in base 16, digits; no digit gives 0; out of range clamps.
long ParseNumber(const std::string& s, size_t pos, int base) {
  while (pos < s.size() && (s[pos] == ' ' || s[pos] == '\t')) pos++;
  // A sign is taken once, after the blanks; "- 5" gives 0 because no blank is skipped after the
  // sign.
  bool neg = false;
  if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    neg = s[pos] == '-';
    pos++;
  }
  // The 0x prefix is skipped only in base 16 and only when a character follows the 0; "0x1F" gives
  // 31.
  if (base == 16 && pos + 1 < s.size() && s[pos] == '0' && (s[pos + 1] == 'x' || s[pos + 1] == 'X')) pos += 2;
  long long v = 0;
  for (; pos < s.size(); pos++) {
    int d;
    char c = s[pos];
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else break;
    // A letter that is a hex digit but too large for the base stops the scan, so in base 10 "12a"
    // gives 12.
    if (d >= base) break;
    v = v * base + d;
    // The running value is held at INT_MAX + 1 on every digit, so a long digit string cannot
    // overflow long long, and "-2147483648" still negates to INT_MIN.
    if (v > (long long)INT_MAX + 1) v = (long long)INT_MAX + 1;
  }
  if (neg) v = -v;
  // Positive overflow clamps after negation, so "2147483648" gives INT_MAX while "-2147483648"
  // stays INT_MIN.
  if (v > INT_MAX) v = INT_MAX;
  if (v < INT_MIN) v = INT_MIN;
  return long(v);
}

}  // namespace

// The node-number parameter is created at once, so a drive with no description still answers reads
// of NodeAddress with 1.
DriveModel::DriveModel() { SetNodeNumber(1); }

// Scaling applies only when service is nonzero and step is 1..31: with step 8, 1.5 becomes 384.
// The scaled value is truncated toward zero, so -1.9 unscaled gives -1.
int32_t DriveModel::ToRaw(const SimParam& p, double v) {
  double scaled = v;
  if (p.service != 0 && p.step > 0 && p.step < 32) scaled = v * double(1u << p.step);
  scaled = std::trunc(scaled);
  // The negated comparison also sends NaN to INT32_MIN, because every comparison with NaN is
  // false.
  if (!(scaled >= -2147483648.0)) return INT32_MIN;
  if (scaled > 2147483647.0) return INT32_MAX;
  return int32_t(scaled);
}

double DriveModel::FromRaw(const SimParam& p, int32_t raw) {
  // Uses the same condition as ToRaw, so raw 384 with step 8 reads back as 1.5.
  if (p.service != 0 && p.step > 0 && p.step < 32) return double(raw) / double(1u << p.step);
  return double(raw);
}

// Returns true once the file opens, even if no record in it parses.
bool DriveModel::LoadDescription(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::stringstream ss;
  ss << in.rdbuf();
  LoadDescriptionText(ss.str());
  return true;
}

// A seven-state machine: `want` names the keyword expected next, and lines without '=' or without
// that keyword are skipped. A parameter is added only when MACROS follows the six keys before it,
// in order. A record missing a key leaves the state waiting for that key, so later keys are passed
// over until it turns up.
void DriveModel::LoadDescriptionText(const std::string& text) {
  static const char* const keys[] = {"NAME", "ADDR", "SERVICE", "READONLY", "BITS", "STEP", "MACROS"};
  std::istringstream in(text);
  std::string line;
  SimParam p;
  int want = 0;
  while (std::getline(in, line)) {
    // Lines from CRLF text would otherwise keep a trailing '\r' in every value.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // A line may carry the next keyword and, for NAME, begin a new record.
    size_t eq = line.find('=');
    if (eq == std::string::npos || line.find(keys[want]) == std::string::npos) continue;
    const std::string v = line.substr(eq + 1);
    switch (want) {
      // NAME starts from a fresh SimParam, so no field of the previous record carries over; the
      // name is cut to 15 characters.
      case 0: p = SimParam(); p.name = v.substr(0, 15); break;
      // The address is parsed from the value's third character on; a value shorter than two
      // characters is parsed from its end and gives 0.
      case 1: p.address = int(ParseNumber(v, std::min<size_t>(2, v.size()), 16)); break;
      case 2: p.service = int(ParseNumber(v, 0, 16)); break;
      // readOnly is set only by a value starting with '1', and is32 only by one starting with '3'.
      case 3: p.readOnly = !v.empty() && v[0] == '1'; break;
      case 4: p.is32 = !v.empty() && v[0] == '3'; break;
      case 5: p.step = int(ParseNumber(v, 0, 10)); break;
      // The MACROS value itself is ignored; defRaw is still 0 from the reset at NAME, so parsed
      // parameters start at raw 0.
      case 6: AddParam(p); break;
    }
    // After MACROS the state wraps to NAME for the next record.
    want = (want + 1) % 7;
  }
}

void DriveModel::AddParam(const SimParam& in) {
  SimParam p = in;
  p.raw = p.defRaw;
  std::lock_guard<std::mutex> g(lock);
  auto it = params.find(p.address);
  if (it != params.end()) {
    // Two records with one address: the first wins, as in the library. Only
    // the unnamed node-number entry gives way, keeping its value.
    if (!it->second.name.empty()) return;
    // The node number set before loading becomes both value and default of the described entry, so
    // a factory reset keeps it.
    p.raw = p.defRaw = it->second.raw;
  }
  params[p.address] = p;
  // An ip16 loaded after SetGateway still gets 2 or 1, because the gateway flag is applied again
  // when the parameter is added.
  if (p.name == "ip16") ApplyGatewayLocked();
}

// The Locked finders expect `lock` to be held by the caller.
SimParam* DriveModel::FindLocked(int address) {
  auto it = params.find(address);
  return it == params.end() ? nullptr : &it->second;
}
const SimParam* DriveModel::FindLocked(int address) const {
  auto it = params.find(address);
  return it == params.end() ? nullptr : &it->second;
}
// A linear scan in address order, so with two parameters of one name the lower address is found.
SimParam* DriveModel::FindNameLocked(const std::string& name) {
  for (auto& kv : params)
    if (kv.second.name == name) return &kv.second;
  return nullptr;
}
const SimParam* DriveModel::FindNameLocked(const std::string& name) const {
  for (auto& kv : params)
    if (kv.second.name == name) return &kv.second;
  return nullptr;
}

// The address is cut to 16 bits before lookup. A 16-bit value is sign-extended from its low 16
// bits, so raw 0x18000 reads as -32768.
Reply DriveModel::ValueReplyLocked(int address) const {
  Reply r;
  r.type = 6;
  r.address = address & 0xFFFF;
  const SimParam* p = FindLocked(r.address);
  // An address the drive does not know reads 0 as a 16-bit value.
  r.is32 = p && p->is32;
  r.value = p ? p->raw : 0;
  if (!r.is32) r.value = int16_t(uint16_t(r.value & 0xFFFF));
  return r;
}

// Reads of any other address, and all reads while poisonRead is negative, get the plain value
// reply. Lateness is tested before the stray, so a read that both counts divide only goes late:
// with strayEvery 2 and lateEvery 3, read 2 gets a stray, read 3 goes late, and read 6 goes late
// with no stray.
void DriveModel::AnswerReadLocked(int address, std::vector<Reply>* out) {
  Reply r = ValueReplyLocked(address);
  if (mis.poisonRead < 0 || address != (mis.poisonRead & 0xFFFF)) {
    out->push_back(r);
    return;
  }
  poisonReads++;
  if (mis.lateEvery > 0 && poisonReads % uint64_t(mis.lateEvery) == 0) {
    r.value = PoisonValue;
    r.lateMs = mis.poisonLateMs;
    lates++;
  } else if (mis.strayEvery > 0 && poisonReads % uint64_t(mis.strayEvery) == 0 && mis.poisonStray >= 0 &&
             std::find(streamList.begin(), streamList.end(), mis.poisonStray & 0xFFFF) == streamList.end()) {
    Reply stray = ValueReplyLocked(mis.poisonStray);
    stray.value = PoisonValue;
    out->push_back(stray);
    strays++;
  }
  // The answer itself goes out on every path, poisoned or not, after any stray.
  out->push_back(r);
}

// Silence clears the batch without advancing replyCount, so drop and corrupt cycles resume where
// they stopped. replyCount spans Handle, StreamTick and EmitWaitStep: with dropEvery 3, the third
// reply overall is lost, whichever path made it. A reply that both counts hit is dropped, not
// corrupted.
void DriveModel::FilterLocked(std::vector<Reply>* replies) {
  if (mis.silent) {
    replies->clear();
    return;
  }
  std::vector<Reply> out;
  for (Reply r : *replies) {
    replyCount++;
    if (mis.dropEvery > 0 && replyCount % uint64_t(mis.dropEvery) == 0) continue;
    if (mis.corruptEvery > 0 && replyCount % uint64_t(mis.corruptEvery) == 0) r.corrupt = true;
    out.push_back(r);
  }
  replies->swap(out);
}

// Every command, bare or not, is recorded and counted before it is carried out. Waiters are
// notified while `lock` is still held, so they go on only once Handle has finished. Every command
// sees its address cut to 16 bits.
std::vector<Reply> DriveModel::Handle(uint8_t cmd, int address, int32_t value, bool bare) {
  std::vector<Reply> out;
  std::lock_guard<std::mutex> g(lock);
  // The history is capped by dropping the oldest entry, while commandCount keeps counting.
  if (history.size() >= HistoryCapacity) history.pop_front();
  history.push_back(Received{cmd, address, value, bare});
  commandCount++;
  commandCame.notify_all();
  const int a = address & 0xFFFF;
  switch (cmd) {
    case 2: streaming = true; break;
    case 4: streaming = false; break;
    case 5:
      // A bare read gets no reply at all.
      if (!bare) AnswerReadLocked(a, &out);
      break;
    case 7:
    case 0x13:
      if (!bare) {
        SimParam* p = FindLocked(a);
        // A 16-bit parameter keeps only the value's low 16 bits, sign-extended: writing 0x12345
        // stores 0x2345, and 0xFFFF stores -1.
        if (p) p->raw = p->is32 ? value : int32_t(int16_t(uint16_t(value & 0xFFFF)));
        else if (a == NodeAddress) nodeNumber = value;
      }
      break;
    case 10:
      // Adding an address that is already listed changes nothing, so the list keeps the order of
      // first adding.
      if (!bare && std::find(streamList.begin(), streamList.end(), a) == streamList.end()) streamList.push_back(a);
      break;
    case 11:
      if (!bare) streamList.erase(std::remove(streamList.begin(), streamList.end(), a), streamList.end());
      break;
    case 12: {
      if (bare) break;
      // Address 0 sets the header and resets the store to as many zero words as its low byte:
      // header 0x0203 gives 3 words. Address n sets word n-1; addresses past the count are ignored
      // but still echoed.
      if (a == 0) {
        programHeader = value & 0xFFFF;
        programWords.assign(size_t(programHeader & 0xFF), 0);
      } else if (size_t(a - 1) < programWords.size()) {
        programWords[size_t(a - 1)] = uint16_t(value & 0xFFFF);
      }
      Reply r;
      r.type = 12;
      r.address = a;
      r.value = int16_t(uint16_t(value & 0xFFFF));
      out.push_back(r);
      break;
    }
    case 13: {
      Reply r;
      r.type = 13;
      const int count = programHeader & 0xFF;
      // The first call, and the call after the last word, sends the header at address 0; later
      // calls send words 1..count. With count 2 the sequence is header, word 1, word 2, header. An
      // empty store answers the header every time.
      if (programReadPos < 0 || programReadPos >= count) {
        r.address = 0;
        r.value = int16_t(uint16_t(programHeader));
        programReadPos = count > 0 ? 0 : -1;
      } else {
        r.address = programReadPos + 1;
        r.value = int16_t(programWords[size_t(programReadPos)]);
        programReadPos++;
        if (programReadPos >= count) programReadPos = -1;
      }
      out.push_back(r);
      break;
    }
    case 17:
      // Only the low byte counts: 0x105 runs program 5, and any low byte above 7 stops the PLC
      // (-1).
      if (!bare) plcProgram = (value & 0xFF) <= 7 ? (value & 0xFF) : -1;
      break;
    case 25:
      // Every parameter returns to its default, including the node number and ip16, whose setters
      // also set defRaw.
      for (auto& kv : params) kv.second.raw = kv.second.defRaw;
      factoryResets++;
      break;
    default: break;
  }
  FilterLocked(&out);
  return out;
}

std::vector<Reply> DriveModel::StreamTick() {
  std::vector<Reply> out;
  std::lock_guard<std::mutex> g(lock);
  if (!streaming) return out;
  // Each round lists every streamed address in order. Streamed values skip the poison logic of
  // AnswerReadLocked.
  for (int round = 0; round < streamBurst; round++)
    for (int a : streamList) out.push_back(ValueReplyLocked(a));
  FilterLocked(&out);
  return out;
}

void DriveModel::SetStreamBurst(int rounds) {
  std::lock_guard<std::mutex> g(lock);
  // A count below 1 is raised to 1, so a running stream sends at least one round per tick.
  streamBurst = rounds < 1 ? 1 : rounds;
}

void DriveModel::SetStreamPeriodMs(int ms) {
  std::lock_guard<std::mutex> g(lock);
  // Periods below 1 ms are raised to 1.
  streamPeriodMs = ms < 1 ? 1 : ms;
}
int DriveModel::StreamPeriodMs() const {
  std::lock_guard<std::mutex> g(lock);
  return streamPeriodMs;
}
bool DriveModel::Streaming() const {
  std::lock_guard<std::mutex> g(lock);
  return streaming;
}

// The reply is built and filtered under `lock`, and the sink is copied out, so it runs after the
// lock is released. The bare form has address and value -1 and is 16-bit; the full form has
// address 0 and a 32-bit value. A silent drive or a drop returns false.
bool DriveModel::EmitWaitStep(int value, bool bare) {
  Sink s;
  std::vector<Reply> out;
  {
    std::lock_guard<std::mutex> g(lock);
    Reply r;
    r.type = 15;
    r.bare = bare;
    r.address = bare ? -1 : 0;
    r.value = bare ? -1 : value;
    r.is32 = !bare;
    out.push_back(r);
    FilterLocked(&out);
    s = sink;
  }
  if (!s || out.empty()) return false;
  s(out[0]);
  return true;
}

void DriveModel::SetSink(Sink s) {
  std::lock_guard<std::mutex> g(lock);
  sink = std::move(s);
}

bool DriveModel::SetValue(const std::string& name, double v, bool alsoDefault) {
  std::lock_guard<std::mutex> g(lock);
  SimParam* p = FindNameLocked(name);
  if (!p) return false;
  p->raw = ToRaw(*p, v);
  // A 16-bit parameter keeps its low 16 bits sign-extended, so 40000 unscaled reads back as
  // -25536.
  if (!p->is32) p->raw = int16_t(uint16_t(p->raw & 0xFFFF));
  // With alsoDefault, a later factory reset (command 25) returns to this value.
  if (alsoDefault) p->defRaw = p->raw;
  return true;
}

bool DriveModel::GetValue(const std::string& name, double* v) const {
  std::lock_guard<std::mutex> g(lock);
  const SimParam* p = FindNameLocked(name);
  if (!p || !v) return false;
  *v = FromRaw(*p, p->raw);
  return true;
}

bool DriveModel::SetRaw(int address, int32_t raw) {
  std::lock_guard<std::mutex> g(lock);
  SimParam* p = FindLocked(address);
  if (!p) return false;
  // Unlike SetValue, the raw value is stored as given even for a 16-bit parameter; only replies
  // cut it to 16 bits.
  p->raw = raw;
  return true;
}

bool DriveModel::GetRaw(int address, int32_t* raw) const {
  std::lock_guard<std::mutex> g(lock);
  const SimParam* p = FindLocked(address);
  if (!p || !raw) return false;
  *raw = p->raw;
  return true;
}

bool DriveModel::HasParam(const std::string& name) const {
  std::lock_guard<std::mutex> g(lock);
  return FindNameLocked(name) != nullptr;
}

size_t DriveModel::ParamCount() const {
  std::lock_guard<std::mutex> g(lock);
  return params.size();
}

// The unnamed entry is created when missing, then both its value and its default are set, so a
// factory reset keeps the node number.
void DriveModel::SetNodeNumber(int node) {
  std::lock_guard<std::mutex> g(lock);
  nodeNumber = node;
  SimParam* p = FindLocked(NodeAddress);
  if (!p) {
    // The drive always has its node number, described or not.
    SimParam np;
    np.address = NodeAddress;
    params[NodeAddress] = np;
    p = &params[NodeAddress];
  }
  p->raw = p->defRaw = ToRaw(*p, node);
}

int DriveModel::NodeNumber() const {
  std::lock_guard<std::mutex> g(lock);
  const SimParam* p = FindLocked(NodeAddress);
  // The parameter is read in its own scaling; the nodeNumber field is returned only when no entry
  // exists at NodeAddress.
  return p ? int(FromRaw(*p, p->raw)) : nodeNumber;
}

void DriveModel::ApplyGatewayLocked() {
  SimParam* p = FindNameLocked("ip16");
  // The default is set too, so a factory reset keeps the gateway reading.
  if (p) p->raw = p->defRaw = ToRaw(*p, gateway ? 2.0 : 1.0);
}

void DriveModel::SetGateway(bool g_) {
  std::lock_guard<std::mutex> g(lock);
  gateway = g_;
  ApplyGatewayLocked();
}

bool DriveModel::IsGateway() const {
  std::lock_guard<std::mutex> g(lock);
  return gateway;
}

int DriveModel::PLCProgram() const {
  std::lock_guard<std::mutex> g(lock);
  return plcProgram;
}

void DriveModel::SetProgram(int info, const std::vector<uint16_t>& words) {
  std::lock_guard<std::mutex> g(lock);
  // At most 255 words are kept because the count must fit the header's low byte; info goes into
  // the high byte: info 3 with 10 words gives header 0x030A. The read position is reset, so the
  // next command 13 starts at the header.
  programWords.assign(words.begin(), words.begin() + std::min<size_t>(words.size(), 255));
  programHeader = int(programWords.size()) | (info & 0xFF) << 8;
  programReadPos = -1;
}

int DriveModel::ProgramHeader() const {
  std::lock_guard<std::mutex> g(lock);
  return programHeader;
}

std::vector<uint16_t> DriveModel::ProgramWords() const {
  std::lock_guard<std::mutex> g(lock);
  return programWords;
}

std::vector<int> DriveModel::StreamList() const {
  std::lock_guard<std::mutex> g(lock);
  return streamList;
}

int DriveModel::FactoryResets() const {
  std::lock_guard<std::mutex> g(lock);
  return factoryResets;
}

void DriveModel::SetMisbehaviour(const Misbehaviour& m) {
  std::lock_guard<std::mutex> g(lock);
  // Every counter starts over, so the "every n-th" cycles count from 1 again.
  mis = m;
  replyCount = 0;
  poisonReads = strays = lates = 0;
}

void DriveModel::SetPoisonReplies(const Misbehaviour& m) {
  std::lock_guard<std::mutex> g(lock);
  mis.poisonRead = m.poisonRead;
  mis.poisonStray = m.poisonStray;
  mis.strayEvery = m.strayEvery;
  mis.lateEvery = m.lateEvery;
  mis.poisonLateMs = m.poisonLateMs;
  // replyCount is left alone, so drop and corrupt cycles go on undisturbed.
  poisonReads = strays = lates = 0;
}

uint64_t DriveModel::StrayReplies() const {
  std::lock_guard<std::mutex> g(lock);
  return strays;
}

uint64_t DriveModel::LateAnswers() const {
  std::lock_guard<std::mutex> g(lock);
  return lates;
}

Misbehaviour DriveModel::GetMisbehaviour() const {
  std::lock_guard<std::mutex> g(lock);
  return mis;
}

std::vector<Received> DriveModel::History() const {
  std::lock_guard<std::mutex> g(lock);
  return std::vector<Received>(history.begin(), history.end());
}

void DriveModel::ClearHistory() {
  std::lock_guard<std::mutex> g(lock);
  history.clear();
}

uint64_t DriveModel::CommandCount() const {
  std::lock_guard<std::mutex> g(lock);
  return commandCount;
}

std::vector<Received> DriveModel::CommandsSince(uint64_t* seen, int timeoutMs) const {
  std::unique_lock<std::mutex> g(lock);
  const uint64_t from = *seen;
  // The predicate ends the wait on the first command past *seen and ignores spurious wakeups.
  commandCame.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] { return commandCount > from; });
  std::vector<Received> out;
  if (commandCount > from) {
    // The history holds the last history.size() of commandCount commands.
    const uint64_t fresh = std::min<uint64_t>(commandCount - from, history.size());
    out.assign(history.end() - std::ptrdiff_t(fresh), history.end());
  }
  *seen = commandCount;
  return out;
}

}  // namespace sim
