#pragma once
// A simulated drive, independent of any wire: parameters by address with
// their width and fixed-point scaling (from a description file), the stream
// list, the PLC program store, the wait-step events and switches that make
// the drive misbehave. Front ends (serial, Ethernet, CAN) decode their wire,
// call Handle and encode what it returns.
//
// Threads and locks: every public method may be called from any thread (the
// front ends' receive and stream threads, the test's thread). One mutex
// (`lock`) guards all state. The unsolicited-reply sink (wait-step events) is
// called on the caller's thread of EmitWaitStep, with `lock` released, so a
// sink may call back into the model. Nothing here starts a thread: a front end
// calls StreamTick every StreamPeriodMs() from a thread of its own.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace sim {

// One reply of the drive, in the logical form of the drive command protocol.
struct Reply {
  uint8_t type = 0;
  int address = 0;      // 0..0xFFFF; -1 for a short reply without address
  int32_t value = 0;    // raw value; for a 16-bit reply only the low 16 bits count
  bool is32 = false;    // the value goes out as 4 bytes (else 2)
  bool bare = false;    // a short reply: the type alone (no address, no value)
  bool corrupt = false; // the front end must garble this reply's bytes
  int lateMs = 0;       // the front end holds this reply, and every reply of
                        // the drive after it, this long
};

// One command as the drive received it (for tests that check the wire).
struct Received {
  uint8_t cmd = 0;
  int address = 0;
  int32_t value = 0;
  bool bare = false;
};

// Ways to misbehave, read by the model (silent, dropEvery, corruptEvery) and
// by the front ends (delayMs, splitFrames, hangUp).
struct Misbehaviour {
  bool silent = false;      // answer nothing (commands are still carried out)
  int delayMs = 0;          // front ends hold each reply this long
  int dropEvery = 0;        // n > 0: every n-th reply is never sent
  int corruptEvery = 0;     // n > 0: every n-th reply is marked corrupt
  bool splitFrames = false; // front ends write each frame in several pieces
  int noiseEvery = 0;       // n > 0: the serial front end puts one byte of
                            // line noise inside every n-th frame it sends
  bool hangUp = false;      // front ends close their connection / stop serving
  // Poison replies: replies that carry PoisonValue, which no read may ever
  // return (the soak's proof that stray and late replies are dropped). Both
  // are set off by the reads of one parameter (poisonRead), counted from 1:
  // - every strayEvery-th answer is preceded by an unasked reply for
  //   poisonStray (never while poisonStray is streamed: a stream takes any
  //   reply of its address);
  // - every lateEvery-th answer carries the poison value and goes out
  //   poisonLateMs late (the library gives a read up after 1000 ms); the
  //   drive answers everything after it in order, later still.
  int poisonRead = -1;      // address; -1: no poison replies
  int poisonStray = -1;     // address of the unasked replies
  int strayEvery = 0;
  int lateEvery = 0;
  int poisonLateMs = 1600;
};

// One parameter of the simulated drive.
struct SimParam {
  std::string name;
  int address = 0;
  int service = 0;
  bool readOnly = false;
  bool is32 = false;
  int step = 0;
  int32_t raw = 0;      // current raw value
  int32_t defRaw = 0;   // factory default (factory reset returns here)
};

class DriveModel {
 public:
  // Address of the drive's CAN node number.
  static constexpr int NodeAddress = 53;
  // The raw value of every poison reply (no parameter of the soak holds it).
  static constexpr int32_t PoisonValue = -31337;

  DriveModel();
  // Loads the parameters of a description file ("tree*.dev" records). False
  // when the file cannot be read; records already loaded stay.
  bool LoadDescription(const std::string& path);
  // Parses description-file text (exposed for tests and fuzzing).
  void LoadDescriptionText(const std::string& text);

  // Adds (or replaces) a parameter; the raw value starts at defRaw.
  void AddParam(const SimParam& p);

  // The drive's answer to one command. `bare` is a command byte without
  // address and value. Commands are carried out even when the drive is silent.
  std::vector<Reply> Handle(uint8_t cmd, int address, int32_t value, bool bare);

  // The replies of one stream period: one type-6 reply per parameter in the
  // stream list while the stream runs, else none.
  std::vector<Reply> StreamTick();
  void SetStreamPeriodMs(int ms);
  // Rounds of the stream list sent per period (benchmarks load a link with
  // more values than one round per millisecond gives).
  void SetStreamBurst(int rounds);
  int StreamPeriodMs() const;
  bool Streaming() const;

  // Unsolicited wait-step event (type 15, short form when bare). Goes to the
  // sink; returns false when there is no sink or the reply was dropped.
  bool EmitWaitStep(int value, bool bare = false);
  using Sink = std::function<void(const Reply&)>;
  void SetSink(Sink sink);

  // Values by name, in the parameter's scaling (fixed point when service != 0).
  bool SetValue(const std::string& name, double v, bool alsoDefault = false);
  bool GetValue(const std::string& name, double* v) const;
  bool SetRaw(int address, int32_t raw);
  bool GetRaw(int address, int32_t* raw) const;
  bool HasParam(const std::string& name) const;
  size_t ParamCount() const;

  // Node number (address 53) and gateway flag ("ip16" reads 2 for a
  // gateway drive, 1 for a plain drive).
  void SetNodeNumber(int node);
  int NodeNumber() const;
  void SetGateway(bool gateway);
  bool IsGateway() const;

  // PLC state: -1 stopped/never started, else the running program 0..7.
  int PLCProgram() const;
  // The program store: header (count | info << 8) and the words.
  void SetProgram(int info, const std::vector<uint16_t>& words);
  int ProgramHeader() const;
  std::vector<uint16_t> ProgramWords() const;
  std::vector<int> StreamList() const;
  int FactoryResets() const;

  void SetMisbehaviour(const Misbehaviour& m);
  Misbehaviour GetMisbehaviour() const;
  // Takes the poison fields of m alone (the other switches stay).
  void SetPoisonReplies(const Misbehaviour& m);
  // Poison replies handed out since the last SetMisbehaviour or
  // SetPoisonReplies.
  uint64_t StrayReplies() const;
  uint64_t LateAnswers() const;

  // The last commands received, oldest first (at most HistoryCapacity).
  static constexpr size_t HistoryCapacity = 4096;
  std::vector<Received> History() const;
  void ClearHistory();
  // Commands received since construction: never reset (not by ClearHistory)
  // and not capped, so a reader can tell how many came even after the
  // oldest left the history.
  uint64_t CommandCount() const;
  // Waits up to timeoutMs for a command past the first *seen, then returns
  // those of them still in the history, oldest first, and sets *seen to
  // CommandCount(). Empty when none came in time.
  std::vector<Received> CommandsSince(uint64_t* seen, int timeoutMs) const;

  // Fixed-point helpers of the raw form.
  static int32_t ToRaw(const SimParam& p, double v);
  static double FromRaw(const SimParam& p, int32_t raw);

 private:
  SimParam* FindLocked(int address);
  const SimParam* FindLocked(int address) const;
  SimParam* FindNameLocked(const std::string& name);
  const SimParam* FindNameLocked(const std::string& name) const;
  Reply ValueReplyLocked(int address) const;
  // The answer to a read of `address`, with what poison goes before or into it.
  void AnswerReadLocked(int address, std::vector<Reply>* out);
  // Applies drop/corrupt/silent to the replies about to go out.
  void FilterLocked(std::vector<Reply>* replies);
  void ApplyGatewayLocked();

  mutable std::mutex lock;
  std::map<int, SimParam> params;            // by address
  std::vector<int> streamList;               // addresses, in order of adding
  bool streaming = false;
  int streamPeriodMs = 10;
  int streamBurst = 1;
  int programHeader = 0;
  std::vector<uint16_t> programWords;        // index n holds word n
  int programReadPos = -1;                   // -1: next command 13 sends the header
  int plcProgram = -1;
  int factoryResets = 0;
  int nodeNumber = 1;
  bool gateway = false;
  Misbehaviour mis;
  uint64_t replyCount = 0;                   // replies considered for drop/corrupt
  uint64_t poisonReads = 0;                  // reads of mis.poisonRead
  uint64_t strays = 0;
  uint64_t lates = 0;
  std::deque<Received> history;              // a deque: the oldest goes in O(1)
  uint64_t commandCount = 0;                 // every command Handle took
  mutable std::condition_variable commandCame;  // notified on each command
  Sink sink;
};

}  // namespace sim
