#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

class Param;

// Everything a device's scripts can name: nine built-ins ("+", "-", "*", "/",
// "floor", "ceil", "round", "-u", "val" at index 8), the description file's
// parameters, then script variables and constants as scripts meet them.
//
// The description file is the first file (in name order) that matches the
// pattern's file part in the pattern's folder. It is opened by its full path
// (the process's working directory is never changed), and macro blocks are
// read from that same file. Lines hold at most 255 characters, line feed
// included; the rest of a longer line is discarded. Names keep at most 15
// characters. Records that do not fit into the table are dropped. A keyword
// line must hold an equals sign; a line with the keyword but none is skipped.
// Macro texts keep at most MaxMacroText characters.
//
// Threads: look-ups run on host threads and receive threads without a lock
// while scripts append; an append stores the entry, then its slot in the
// name index, then the count (release/acquire), and appends are serialised
// by appendLock_.
//
// Names are found through an open-addressing index of the first entry of
// each name (a streamed value's conversion looks names up many times, and
// a scan of the table was most of its cost).
class ParamTable {
 public:
  static constexpr int Capacity = 2048;
  static constexpr int ValueRegister = 8;
  static constexpr int FirstFileEntry = 9;
  static constexpr size_t MaxMacroText = 2047;

  // pattern: a folder, a separator ('/' or '\\') and a file pattern such as
  // "tree*.dev"; the first match in name order is read.
  explicit ParamTable(const char* pattern);
  // Description-file text in memory, read exactly as a file holding it
  // (macro blocks included); the text need not outlive the construction.
  struct Text {
    const char* data;
    size_t size;
  };
  explicit ParamTable(Text text);
  ~ParamTable();
  ParamTable(const ParamTable&) = delete;
  ParamTable& operator=(const ParamTable&) = delete;

  // Exact, case-sensitive; constants are never found; -1 for none or null.
  int FindByName(const char* name) const;
  int FindByAddress(int address) const;
  Param* FindPtrByAddress(int address) const;
  // -1 for a null name or a full table.
  int AddVariable(const char* name);
  // The index of the entry named so, appending a variable when there is none;
  // the search and the append are one step, so two scripts meeting a new
  // name at once share one entry. -1 for a null name or a full table.
  int FindOrAddVariable(const char* name);
  // -1 for a full table.
  int AddConstant(double v);
  void BuildParamScript(const char* fileName, Param* p);

  int Count() const { return count_.load(std::memory_order_acquire); }
  // Null outside 0..Count()-1.
  Param* At(int index) const;
  Param* ValueRegisterParam() const { return At(ValueRegister); }
  // The file the table was read from; empty when none was found.
  const char* FileName() const;

 private:
  // Caller holds appendLock_. -1 (p not taken) when the table is full.
  int AppendLocked(Param* p);
  int Append(Param* p);
  int FindByNameIn(const char* name, int count) const;
  void ReadFile(const std::string& path);
  // Reads the records and macro blocks from the file named fileName_, or
  // from text_ while a Text is being read.
  void ReadRecords();
  void AddBuiltIns();

  // Caller holds appendLock_: indexes entry n unless its name is there.
  void IndexName(int n);
  static unsigned NameHash(const char* name);

  Param* entries_[Capacity] = {};
  // Entry numbers by name hash, -1 when free; twice the capacity, so a probe
  // always ends at a free slot.
  static constexpr int IndexSlots = 2 * Capacity;
  std::atomic<int16_t> nameIndex_[IndexSlots];
  std::atomic<int> count_{0};
  std::mutex appendLock_;
  char* fileName_ = nullptr;
  Text text_ = {nullptr, 0};  // only while the constructor reads it
};
