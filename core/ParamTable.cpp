/*
 * Builds a device's parameter table in a fixed order: the nine built-ins, then the records of a
 * description file or in-memory text, then a script for each file record. Records are read keyword
 * by keyword, and each record's script comes from its macro block or from a generated default.
 * Every append runs under appendLock_ and publishes the entry, then its name-index slot, then the
 * count, so look-ups can run without the lock. Names are found through a hashed open-addressing
 * index that keeps only the first entry of each name. Addresses are found by a linear scan, and
 * constants are shared by value and never indexed.
 */
#include "core/ParamTable.h"

#include <climits>
#include <cmath>
#include <cstring>
#include <memory>

#include "core/Param.h"
#include "core/TextFileReader.h"
#include "platform/FileSystem.h"

namespace {
struct BuiltIn {
  const char* name;
  int kind;
  double value;
};
// The order fixes the indices: "val" lands at ValueRegister (8), and the first file record lands
// at FirstFileEntry (9).
const BuiltIn kBuiltIns[ParamTable::FirstFileEntry] = {
    {"+", Param::Operator, 43}, {"-", Param::Operator, 45}, {"*", Param::Operator, 42},
    {"/", Param::Operator, 47}, {"floor", Param::Function, 0}, {"ceil", Param::Function, 1},
    {"round", Param::Function, 2}, {"-u", Param::Function, 3}, {"val", Param::Variable, 0},
};

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // 99 is above any base used here (10 or 16), so the terminator or any non-digit ends
  // ParseNumber's loop.
  return 99;
}

// Leading blanks, an optional sign, in base 16 an optional 0x prefix, then
// digits of the base up to the first other character. No digit gives 0; a
// number beyond the int range gives the nearest int.
int ParseNumber(const char* s, int base) {
  while (*s == ' ' || *s == '\t' || *s == '\v' || *s == '\f' || *s == '\r' || *s == '\n') s++;
  bool negative = false;
  if (*s == '+' || *s == '-') negative = *s++ == '-';
  // The prefix is skipped only when a hex digit follows, so "0xG" parses as 0.
  if (base == 16 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X') && DigitValue(s[2]) < 16) s += 2;
  long long v = 0;
  for (; DigitValue(*s) < base; s++) {
    v = v * base + DigitValue(*s);
    // Capping v at 2^32 keeps v * base from overflowing long long. A capped value later clamps to
    // INT_MAX, or to INT_MIN after negation.
    if (v > 1LL << 32) v = 1LL << 32;  // already out of range; stop growing
  }
  if (negative) v = -v;
  // For example, "-2147483648" gives v = -2147483648, which is returned exactly as INT_MIN.
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return int(v);
}

// The text after the first '=' of a line holding keyword; null when the line
// is no such keyword line.
const char* KeywordValue(const std::string& line, const char* keyword) {
  // The keyword may match anywhere in the line, so a line holding "STEPS=" also answers "STEP".
  if (line.find(keyword) == std::string::npos) return nullptr;
  size_t eq = line.find('=');
  if (eq == std::string::npos) return nullptr;
  // The result points into line's buffer and is valid only until the reader overwrites line.
  return line.c_str() + eq + 1;
}

// For "POS" this gives "ON_READ\nREAD POS\nRETURN POS\nON_WRITE\nPOS=val\nWRITE POS\n".
std::string DefaultScript(const char* n) {
  std::string s = "ON_READ\nREAD ";
  s += n;
  s += "\nRETURN ";
  s += n;
  s += "\nON_WRITE\n";
  s += n;
  s += "=val\nWRITE ";
  s += n;
  s += "\n";
  return s;
}
}  // namespace

void ParamTable::AddBuiltIns() {
  for (const BuiltIn& b : kBuiltIns) {
    // Built-ins are defined, 16-bit and read-only, with step 0 and address -1.
    Param* p = new Param(b.kind, true, false, true, 0, 0, -1, false, b.name);
    p->SetValue(b.value);
    Append(p);
  }
}

ParamTable::ParamTable(Text text) {
  // Free slots must be marked -1 before AddBuiltIns indexes the first name.
  for (auto& slot : nameIndex_) slot.store(-1, std::memory_order_relaxed);
  AddBuiltIns();
  if (!text.data) return;
  text_ = text;
  ReadRecords();
  // text_ is cleared so that a later public BuildParamScript call never reads text the caller may
  // have freed.
  text_ = Text{nullptr, 0};
}

ParamTable::ParamTable(const char* pattern) {
  for (auto& slot : nameIndex_) slot.store(-1, std::memory_order_relaxed);
  AddBuiltIns();
  if (!pattern) return;
  std::string text(pattern);
  // For "dev/tree*.dev" this gives folder "dev" and pattern "tree*.dev"; "/x.dev" gives folder
  // "/"; a bare pattern uses ".".
  size_t sep = text.find_last_of("/\\");
  std::string folder, filePattern;
  if (sep == std::string::npos) {
    folder = ".";
    filePattern = text;
  } else {
    folder = sep == 0 ? std::string("/") : text.substr(0, sep);
    filePattern = text.substr(sep + 1);
  }
  std::string path = FileSystem::FirstMatch(folder, filePattern);
  // With no match, the table holds only the built-ins and FileName() stays empty.
  if (path.empty()) return;
  ReadFile(path);
}

namespace {
// The caller owns the returned reader; text takes precedence when both sources are set.
TextFileReader* OpenSource(const char* fileName, const ParamTable::Text& text) {
  if (text.data) return new TextFileReader(text.data, text.size);
  return new TextFileReader(std::string(fileName ? fileName : ""));
}
}  // namespace

void ParamTable::ReadFile(const std::string& path) {
  // The file is opened once as a probe, so fileName_ is set only for a readable file.
  if (!TextFileReader(path).IsOpen()) return;
  fileName_ = new char[path.size() + 1];
  memcpy(fileName_, path.c_str(), path.size() + 1);
  ReadRecords();
}

void ParamTable::ReadRecords() {
  std::unique_ptr<TextFileReader> source(OpenSource(fileName_, text_));
  TextFileReader& reader = *source;
  if (!reader.IsOpen()) return;
  std::string line;
  bool lineFeed;
  // An empty source adds no records.
  if (!reader.Next(line, lineFeed)) return;
  // Each keyword is sought from the line that held the previous one.
  auto seek = [&](const char* keyword) -> const char* {
    for (;;) {
      if (const char* v = KeywordValue(line, keyword)) return v;
      if (!reader.Next(line, lineFeed)) return nullptr;
    }
  };
  for (;;) {
    const char* v = seek("NAME");
    if (!v) break;
    // A name longer than 15 characters is truncated here.
    char name[16];
    size_t n = strnlen(v, sizeof name - 1);
    memcpy(name, v, n);
    name[n] = 0;

    // A record missing any keyword ends the reading, and that record is not added.
    if (!(v = seek("ADDR"))) break;
    // Two characters are skipped (the "0x"), but never past the line's end.
    for (int k = 0; k < 2 && *v; k++) v++;
    int address = ParseNumber(v, 16);
    if (!(v = seek("SERVICE"))) break;
    int service = ParseNumber(v, 16);
    if (!(v = seek("READONLY"))) break;
    // readOnly holds only when the value starts with '1'; is32 below holds only when the value
    // starts with '3', as in "BITS=32".
    bool readOnly = *v == '1';
    if (!(v = seek("BITS"))) break;
    bool is32 = *v == '3';
    if (!(v = seek("STEP"))) break;
    int step = ParseNumber(v, 10);
    if (!(v = seek("MACROS"))) break;
    bool hasMacro = *v == '1';

    Param* p = new Param(Param::Variable, true, is32, readOnly, step, service, address, hasMacro, name);
    if (Append(p) < 0) {
      // Full: this record and every later one are dropped.
      delete p;
      break;
    }
  }
  // Scripts are built after all records are read; each parameter with a macro reopens the source.
  for (int i = FirstFileEntry; i < Count(); i++) BuildParamScript(fileName_, At(i));
}

ParamTable::~ParamTable() {
  int n = Count();
  // The table owns every entry, built-ins included, since each one was taken by Append.
  for (int i = 0; i < n; i++) delete entries_[i];
  delete[] fileName_;
}

const char* ParamTable::FileName() const { return fileName_ ? fileName_ : ""; }

void ParamTable::BuildParamScript(const char* fileName, Param* p) {
  if (!p) return;
  // A parameter without the macro flag, or a table with no source, gets the default script.
  if (p->hasMacro && (fileName || text_.data)) {
    std::unique_ptr<TextFileReader> source(OpenSource(fileName, text_));
    TextFileReader& reader = *source;
    std::string header = std::string("macros ") + p->name;
    std::string line;
    bool lineFeed;
    bool found = false;
    while (!found && reader.Next(line, lineFeed)) found = line.find(header) != std::string::npos;
    if (found) {
      std::string body;
      // The body ends at the first line containing "end" anywhere, or at the end of the source.
      while (reader.Next(line, lineFeed) && line.find("end") == std::string::npos) {
        if (lineFeed) line.push_back('\n');
        // The first two characters of a body line are its indentation.
        if (line.size() >= 3) body.append(line, 2, std::string::npos);
        // Truncating after every line keeps the body at most 2047 characters.
        if (body.size() > MaxMacroText) body.resize(MaxMacroText);
      }
      p->SetScript(body.c_str());
      return;
    }
  }
  // This is also reached when the macro header is not found.
  p->SetScript(DefaultScript(p->name).c_str());
}

int ParamTable::AppendLocked(Param* p) {
  // A relaxed load is enough here, since only lock holders write count_.
  int n = count_.load(std::memory_order_relaxed);
  if (n >= Capacity) return -1;
  entries_[n] = p;
  // The index is filled before the count grows, and FindByNameIn ignores entries at or past the
  // count it was given.
  IndexName(n);
  // This release pairs with Count()'s acquire, so a reader that sees n + 1 also sees entries_[n].
  count_.store(n + 1, std::memory_order_release);
  return n;
}

unsigned ParamTable::NameHash(const char* name) {
  unsigned h = 2166136261u;
  // This is 32-bit FNV-1a over at most 16 bytes, stopping at the terminator.
  for (size_t i = 0; i < sizeof(Param::name) && name[i]; i++) h = (h ^ uint8_t(name[i])) * 16777619u;
  return h;
}

void ParamTable::IndexName(int n) {
  const Param* p = entries_[n];
  // Constants have no name and are never found by name.
  if (p->kind == Param::Constant) return;
  // Linear probing wraps through the modulo; with twice as many slots as entries, a free slot
  // always ends the loop.
  for (unsigned h = NameHash(p->name);; h++) {
    std::atomic<int16_t>& slot = nameIndex_[h % IndexSlots];
    int i = slot.load(std::memory_order_relaxed);
    if (i < 0) {
      slot.store(int16_t(n), std::memory_order_release);
      return;
    }
    // A duplicate name stays reachable only by index or address.
    if (strcmp(entries_[i]->name, p->name) == 0) return;  // the first one stays
  }
}

int ParamTable::Append(Param* p) {
  std::lock_guard<std::mutex> g(appendLock_);
  return AppendLocked(p);
}

Param* ParamTable::At(int index) const {
  // This also covers the -1 that FindByAddress returns.
  if (index < 0 || index >= Count()) return nullptr;
  return entries_[index];
}

int ParamTable::FindByNameIn(const char* name, int count) const {
  // An empty name finds a parameter named so (NAME= with nothing after it);
  // constants have no name and are skipped below.
  if (!name) return -1;
  // Names hold at most 15 characters: a longer argument names nothing.
  if (strnlen(name, sizeof(Param::name)) >= sizeof(Param::name)) return -1;
  for (unsigned h = NameHash(name);; h++) {
    int i = nameIndex_[h % IndexSlots].load(std::memory_order_acquire);
    if (i < 0) return -1;
    // An entry that is indexed but not yet within count counts as absent.
    if (strcmp(entries_[i]->name, name) == 0) return i < count ? i : -1;
  }
}

int ParamTable::FindByName(const char* name) const { return FindByNameIn(name, Count()); }

int ParamTable::FindByAddress(int address) const {
  int n = Count();
  // Built-ins and added entries all carry address -1, so searching for -1 returns 0.
  for (int i = 0; i < n; i++)
    if (entries_[i]->address == address) return i;
  return -1;
}

Param* ParamTable::FindPtrByAddress(int address) const { return At(FindByAddress(address)); }

int ParamTable::AddVariable(const char* name) {
  if (!name) return -1;
  // No length check is made here; the Param constructor keeps 15 characters, and an empty name is
  // accepted.
  Param* p = new Param(Param::Variable, false, true, false, 0, 0, -1, false, name);
  int i = Append(p);
  if (i < 0) delete p;
  return i;
}

int ParamTable::FindOrAddVariable(const char* name) {
  if (!name) return -1;
  // This first search is the lock-free fast path.
  int i = FindByName(name);
  if (i >= 0) return i;
  std::lock_guard<std::mutex> g(appendLock_);
  // Another thread may have added it since the search above.
  i = FindByNameIn(name, count_.load(std::memory_order_relaxed));
  if (i >= 0) return i;
  // The check comes after the locked search, so an empty name still finds a file parameter named
  // so but never creates one.
  if (strnlen(name, sizeof(Param::name)) >= sizeof(Param::name) || !*name) return -1;
  Param* p = new Param(Param::Variable, false, true, false, 0, 0, -1, false, name);
  i = AppendLocked(p);
  if (i < 0) delete p;
  return i;
}

int ParamTable::AddConstant(double v) {
  std::lock_guard<std::mutex> g(appendLock_);
  int n = count_.load(std::memory_order_relaxed);
  // The search starts after the built-ins, which are never constants.
  for (int i = FirstFileEntry; i < n; i++) {
    const Param* p = entries_[i];
    if (p->kind != Param::Constant) continue;
    double c = p->GetValue();
    // NaN never equals itself, so isnan lets every NaN share one constant.
    if (c == v || (std::isnan(c) && std::isnan(v))) return i;
  }
  Param* p = new Param(Param::Constant, false, true, false, 0, 0, -1, false, nullptr);
  p->SetValue(v);
  int i = AppendLocked(p);
  if (i < 0) delete p;
  return i;
}
