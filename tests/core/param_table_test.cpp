// The parameter table and the description-file reader.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <climits>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/Param.h"
#include "core/ParamTable.h"

namespace {

std::string Fixture(const char* folder) { return std::string(VEXO_FIXTURES) + "/" + folder + "/tree*.dev"; }

const char* kGainScript = "ON_READ\nREAD gain\nRETURN gain\nON_WRITE\ngain=val\nWRITE gain\n";

TEST(ParamTable, WithoutDescriptionFileHoldsTheNineBuiltIns) {
  ParamTable t(Fixture("table_none").c_str());
  ASSERT_EQ(t.Count(), 9);
  EXPECT_STREQ(t.FileName(), "");
  struct Case {
    const char* name;
    int kind;
    double value;
  } cases[] = {{"+", 2, 43}, {"-", 2, 45}, {"*", 2, 42}, {"/", 2, 47}, {"floor", 3, 0},
               {"ceil", 3, 1}, {"round", 3, 2}, {"-u", 3, 3}, {"val", 1, 0}};
  for (int i = 0; i < 9; i++) {
    const Param* p = t.At(i);
    EXPECT_STREQ(p->name, cases[i].name);
    EXPECT_EQ(p->kind, cases[i].kind) << i;
    EXPECT_EQ(p->GetValue(), cases[i].value) << i;
    EXPECT_EQ(p->address, -1);
    EXPECT_EQ(p->readOnly, 1);
    EXPECT_EQ(p->defined, 1);
    EXPECT_EQ(p->script, nullptr);
  }
  EXPECT_EQ(t.ValueRegisterParam(), t.At(8));
  EXPECT_EQ(t.At(9), nullptr);
  EXPECT_EQ(t.At(-1), nullptr);
  // No folder at all, and no pattern, give the same.
  EXPECT_EQ(ParamTable("/nonexistent-folder/tree*.dev").Count(), 9);
  EXPECT_EQ(ParamTable(nullptr).Count(), 9);
}

TEST(ParamTable, ReadsTheExampleFileFromTheFirstMatchOnly) {
  std::string pattern = Fixture("table_example");
  ParamTable t(pattern.c_str());
  EXPECT_EQ(std::string(t.FileName()), std::string(VEXO_FIXTURES) + "/table_example/tree0.dev");
  ASSERT_EQ(t.Count(), 11);  // tree1.dev is ignored
  const Param* gain = t.At(9);
  EXPECT_STREQ(gain->name, "gain");
  EXPECT_EQ(gain->kind, 1);
  EXPECT_EQ(gain->defined, 1);
  EXPECT_EQ(gain->address, 0x103);
  EXPECT_EQ(gain->service, 0);
  EXPECT_EQ(gain->readOnly, 0);
  EXPECT_EQ(gain->is32, 0);
  EXPECT_EQ(gain->step, 0);
  EXPECT_EQ(gain->hasMacro, 0);
  EXPECT_STREQ(gain->script, kGainScript);
  const Param* pos = t.At(10);
  EXPECT_STREQ(pos->name, "pos");
  EXPECT_EQ(pos->address, 0x200);
  EXPECT_EQ(pos->is32, 1);
  EXPECT_EQ(pos->service, 1);
  EXPECT_EQ(pos->step, 16);
  EXPECT_EQ(pos->hasMacro, 1);
  EXPECT_STREQ(pos->script, "ON_READ\nREAD pos\nRETURN pos\nON_WRITE\npos=round(val*10)/10\nWRITE pos\n");

  // The same file through a backslash separator.
  std::string backslash = std::string(VEXO_FIXTURES) + "/table_example\\tree*.dev";
  EXPECT_EQ(ParamTable(backslash.c_str()).Count(), 11);
}

TEST(ParamTable, BuildingNeverChangesTheWorkingDirectory) {
  char before[4096], after[4096];
  ASSERT_NE(getcwd(before, sizeof before), nullptr);
  ParamTable t(Fixture("table_example").c_str());
  ASSERT_NE(getcwd(after, sizeof after), nullptr);
  EXPECT_STREQ(before, after);
}

TEST(ParamTable, KeywordValueEdgeCases) {
  ParamTable t(Fixture("table_edges").c_str());  // written with CR LF line ends
  ASSERT_EQ(t.Count(), 15);
  const Param* a = t.At(9);
  EXPECT_STREQ(a->name, "a");
  EXPECT_EQ(a->address, 0);   // "ADDR= 0x103": the blank and the 0 are skipped, x103 has no digit
  EXPECT_EQ(a->readOnly, 0);  // READONLY=yes
  EXPECT_EQ(a->is32, 0);      // "BITS= 32"
  const Param* gain = t.At(10);
  EXPECT_STREQ(gain->name, " gain");
  EXPECT_EQ(gain->address, 0x104);
  EXPECT_EQ(gain->readOnly, 1);
  EXPECT_EQ(gain->is32, 1);
  EXPECT_EQ(gain->step, 8);
  EXPECT_DOUBLE_EQ(gain->scale, 1.0 / 256);
  EXPECT_EQ(t.FindByName("gain"), -1);
  EXPECT_EQ(t.FindByName(" gain"), 10);
  // The header test is a text search: "macros ip10" is the first line that
  // holds "macros ip1".
  EXPECT_STREQ(t.At(11)->name, "ip1");
  EXPECT_STREQ(t.At(11)->script, "x=1\ny=2\n");
  EXPECT_STREQ(t.At(12)->script, "x=1\ny=2\n");
  // No macro block: the default script.
  EXPECT_STREQ(t.At(13)->name, "lost");
  EXPECT_STREQ(t.At(13)->script, "ON_READ\nREAD lost\nRETURN lost\nON_WRITE\nlost=val\nWRITE lost\n");
  // "weekend" holds "end" and ends the body.
  EXPECT_STREQ(t.At(14)->script, "RETURN wk\n");
}

TEST(ParamTable, AFileEndingInsideARecordKeepsTheRecordsBefore) {
  ParamTable t(Fixture("table_truncated").c_str());
  ASSERT_EQ(t.Count(), 10);
  EXPECT_STREQ(t.At(9)->name, "first");
}

TEST(ParamTable, OverLongNamesAndLinesAreBounded) {
  ParamTable t(Fixture("table_bounds").c_str());
  ASSERT_EQ(t.Count(), 14);
  // A name is cut to 15 characters; a longer look-up finds nothing.
  EXPECT_STREQ(t.At(9)->name, "averyveryverylo");
  EXPECT_EQ(t.FindByName("averyveryverylo"), 9);
  EXPECT_EQ(t.FindByName("averyveryverylongname"), -1);
  // The rest of a line beyond 255 characters is discarded, not read as a new
  // line ("NAME=ghost" stood there), and a keyword line needs its "=".
  EXPECT_STREQ(t.At(10)->name, "real");
  EXPECT_EQ(t.At(10)->address, 0x20);
  EXPECT_EQ(t.FindByName("ghost"), -1);
  // 254 characters and the line feed fit; the 255th character is cut.
  EXPECT_STREQ(t.At(11)->name, "keep254");
  EXPECT_EQ(t.At(11)->is32, 1);
  EXPECT_STREQ(t.At(12)->name, "cut255");
  EXPECT_EQ(t.At(12)->is32, 0);
  EXPECT_STREQ(t.At(13)->name, "nnnnnnnnnnnnnnn");
  EXPECT_EQ(t.At(13)->step, 31);  // STEP=99
  EXPECT_EQ(t.At(13)->address, 0x32);
}

TEST(ParamTable, LookUps) {
  ParamTable t(Fixture("table_example").c_str());
  struct NameCase {
    const char* name;
    int index;
  } names[] = {{"val", 8}, {"VAL", -1}, {"+", 0}, {"gain", 9}, {"pos", 10}, {"po", -1},
               {"", -1},   {nullptr, -1}, {"a-very-long-name-indeed", -1}};
  for (const NameCase& c : names) EXPECT_EQ(t.FindByName(c.name), c.index) << (c.name ? c.name : "null");
  struct AddressCase {
    int address;
    int index;
  } addresses[] = {{-1, 0}, {0x103, 9}, {0x200, 10}, {0x999, -1}};
  for (const AddressCase& c : addresses) {
    EXPECT_EQ(t.FindByAddress(c.address), c.index) << c.address;
    EXPECT_EQ(t.FindPtrByAddress(c.address), t.At(c.index));
  }
}

TEST(ParamTable, VariablesAndConstants) {
  ParamTable t(Fixture("table_none").c_str());
  EXPECT_EQ(t.AddVariable(nullptr), -1);
  int x = t.AddVariable("x");
  EXPECT_EQ(x, 9);
  EXPECT_EQ(t.At(x)->defined, 0);
  EXPECT_EQ(t.At(x)->is32, 1);
  EXPECT_EQ(t.At(x)->address, -1);
  EXPECT_EQ(t.FindOrAddVariable("x"), x);
  int two = t.AddConstant(2.0);
  EXPECT_EQ(t.AddConstant(2.0), two);
  int zero = t.AddConstant(0.0);
  EXPECT_EQ(t.AddConstant(-0.0), zero);
  EXPECT_NE(t.AddConstant(2.5), two);
  EXPECT_EQ(t.At(two)->kind, 0);
  EXPECT_STREQ(t.At(two)->name, "");
  EXPECT_EQ(t.AddConstant(std::nan("")), t.AddConstant(std::nan("")));
  // A constant has no name and is never found by one; a variable of the
  // constant's value is another entry.
  for (int i = 0; i < t.Count(); i++) {
    if (t.At(i)->kind == 0) {
      EXPECT_NE(t.FindByName(t.At(i)->name), i);
    }
  }
  // Constants are looked for from index 9 on only: the operators' values
  // are not constants.
  EXPECT_GE(t.AddConstant(43.0), 9);
}

TEST(ParamTable, EmptyAndShadowingNames) {
  ParamTable t(Fixture("table_shadow").c_str());
  ASSERT_EQ(t.Count(), 11);
  struct Case {
    const char* name;
    int index;
  } cases[] = {
      {"", 9},      // "NAME=" with nothing after it names a parameter too
      {"val", 8},   // the built-in comes first and shadows the file's "val"
      {"nosuch", -1},
  };
  for (const Case& c : cases) EXPECT_EQ(t.FindByName(c.name), c.index) << '"' << c.name << '"';
  EXPECT_EQ(t.At(9)->address, 0x40);
  EXPECT_STREQ(t.At(10)->name, "val");
  EXPECT_EQ(t.FindByAddress(0x41), 10);
  // Constants have no name: an empty look-up never finds one.
  ParamTable bare(Fixture("table_none").c_str());
  ASSERT_GE(bare.AddConstant(3.0), 9);
  EXPECT_EQ(bare.FindByName(""), -1);
}

TEST(ParamTable, AFullTableRefusesEntriesAndDropsRecords) {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("vexo_full_table_" + std::to_string(getpid()));
  fs::create_directories(dir);
  {
    std::ofstream out(dir / "tree.dev");
    for (int i = 0; i < ParamTable::Capacity + 50; i++)
      out << "NAME=p" << i << "\nADDR=0x" << std::hex << i << std::dec
          << "\nSERVICE=0\nREADONLY=0\nBITS=16\nSTEP=0\nMACROS=0\n";
  }
  {
    ParamTable t((dir.string() + "/tree*.dev").c_str());
    EXPECT_EQ(t.Count(), ParamTable::Capacity);
    EXPECT_STREQ(t.At(ParamTable::Capacity - 1)->name, "p2038");
    EXPECT_EQ(t.FindByName("p2039"), -1);
    EXPECT_EQ(t.AddVariable("x"), -1);
    EXPECT_EQ(t.FindOrAddVariable("x"), -1);
    EXPECT_EQ(t.AddConstant(7.0), -1);
    EXPECT_EQ(t.FindOrAddVariable("p5"), 14);  // existing names still resolve
    // Every one of the table's names finds its own entry, however full.
    for (int i = 0; i + ParamTable::FirstFileEntry < ParamTable::Capacity; i++)
      ASSERT_EQ(t.FindByName(("p" + std::to_string(i)).c_str()), ParamTable::FirstFileEntry + i) << i;
    EXPECT_NE(t.At(ParamTable::Capacity - 1)->script, nullptr);
  }
  fs::remove_all(dir);
}

// Appends from several threads while receive threads look entries up: every
// entry a reader can count is in place (run under ThreadSanitizer in CI).
TEST(ParamTable, ConcurrentAppendsAndLookUps) {
  ParamTable t(Fixture("table_example").c_str());
  std::atomic<bool> stop{false};
  std::atomic<int> seen{0};
  std::thread reader([&] {
    do {
      int n = t.Count();
      for (int i = 0; i < n; i++) ASSERT_NE(t.At(i), nullptr);
      if (t.FindByAddress(0x200) == 10 && t.FindPtrByAddress(0x103) == t.At(9)) seen++;
      t.FindByName("v77");
    } while (!stop);
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; w++)
    writers.emplace_back([&, w] {
      for (int i = 0; i < 100; i++) {
        std::string name = "v" + std::to_string(i);  // the same names from every writer
        ASSERT_GE(t.FindOrAddVariable(name.c_str()), 0);
        ASSERT_GE(t.AddConstant(double(i * 4 + w)), 0);
      }
    });
  for (auto& w : writers) w.join();
  stop = true;
  reader.join();
  EXPECT_GT(seen.load(), 0);
  // One entry per distinct name and per distinct value.
  EXPECT_EQ(t.Count(), 11 + 100 + 400);
}

}  // namespace

namespace {
// The text of a description file read from memory gives the table the file
// gives: every entry's fields and script.
TEST(ParamTable, TextInMemoryReadsAsTheFileHoldingIt) {
  for (const char* folder : {"table_example", "table_edges", "table_bounds", "table_truncated", "interp", "can"}) {
    SCOPED_TRACE(folder);
    ParamTable fromFile(Fixture(folder).c_str());
    ASSERT_STRNE(fromFile.FileName(), "");
    std::ifstream in(fromFile.FileName(), std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ParamTable fromText(ParamTable::Text{text.data(), text.size()});
    ASSERT_EQ(fromText.Count(), fromFile.Count());
    EXPECT_STREQ(fromText.FileName(), "");
    for (int i = 0; i < fromFile.Count(); i++) {
      const Param* a = fromFile.At(i);
      const Param* b = fromText.At(i);
      EXPECT_STREQ(a->name, b->name) << i;
      EXPECT_EQ(a->address, b->address) << i;
      EXPECT_EQ(a->is32, b->is32) << i;
      EXPECT_EQ(a->step, b->step) << i;
      EXPECT_EQ(a->service, b->service) << i;
      EXPECT_EQ(a->readOnly, b->readOnly) << i;
      EXPECT_STREQ(a->script ? a->script : "", b->script ? b->script : "") << i;
    }
  }
  ParamTable none(ParamTable::Text{nullptr, 0});
  EXPECT_EQ(none.Count(), ParamTable::FirstFileEntry);
}
}  // namespace
