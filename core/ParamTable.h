#pragma once
#include <atomic>
#include <mutex>

class Param;

// Everything a device's scripts can name: nine built-ins ("+", "-", "*", "/",
// "floor", "ceil", "round", "-u", "val" at index 8), the description file's
// parameters, then script variables and constants as scripts meet them.
//
// Threads: look-ups run on host threads and receive threads without a lock
// while scripts append; an append stores the entry before the count grows,
// and appends are serialised by appendLock_.
class ParamTable {
 public:
  static constexpr int Capacity = 2048;
  static constexpr int ValueRegister = 8;

  // pattern: a folder, a separator ('/' or '\\') and a file pattern such as
  // "tree*.dev"; the first match in name order is read.
  explicit ParamTable(const char* pattern);
  ~ParamTable();

  int FindByName(const char* name) const;
  int FindByAddress(int address) const;
  Param* FindPtrByAddress(int address) const;
  // -1 for a null name or a full table.
  int AddVariable(const char* name);
  // -1 for a full table.
  int AddConstant(double v);
  void BuildParamScript(const char* fileName, Param* p);

  int Count() const { return count_.load(std::memory_order_acquire); }
  Param* At(int index) const;
  Param* ValueRegisterParam() const { return At(ValueRegister); }
  // The file the table was read from; empty when none was found.
  const char* FileName() const;

 private:
  int Append(Param* p);
  Param* entries_[Capacity] = {};
  std::atomic<int> count_{0};
  std::mutex appendLock_;
  char* fileName_ = nullptr;
};
