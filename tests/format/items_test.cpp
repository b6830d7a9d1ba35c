// The item table: its rows, kinds, load texts and type ids, the lookups by name (ASCII
// letter case only, no prefixes) and by type id, and the microcode module's type id.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>

#include "optmix/items.hpp"

namespace {

using namespace optmix;

TEST(ItemTable, RowsKindsAndTypeIdsAreAsTabled) {
  struct Row {
    int row;
    const char* name;
    int kind;
    const char* load_text;
    unsigned type_id;
  };
  const Row rows[] = {
      {0, "OTHER", 0, "7000:0", 0x3333},
      {1, "Cpucode", 1, "4001:0", 0x4001},
      {2, "EPA", 2, "4002:0", 0x4002},
      {3, "ACPITBL", 3, "4003:0", 0x4003},
      {13, "VGA", 13, "4013:0", 0x4013},
      {14, "RAPIDUP", 14, "4015:0", 0x4015},
      {15, "ACPI", 15, "A000:0", 0xA000},
      {16, "BOOT", 16, "7000:0", 0x4444},
      {17, "SYS", 17, "5000:0", 0x5000},
      {18, "D", 20, "7000:0", 0xFFFF},
      {19, "ENGLISHPOST", 18, "2400:0", 0x2400},
      {20, "SPANISHPOST", 23, "2601:0", 0x2601},
      {28, "CHINESESSETUP", 31, "7004:0", 0x7004},
      {29, "CHINESESFONT", 32, "2804:0", 0x2804},
      {41, "RUSSIANSETUP", 44, "7009:0", 0x7009},
      {42, "LOGO256", 22, "4014:0", 0x4014},
      {43, "LOGO", 21, "4000:0", 0x4000},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_STREQ(item_table[r.row].name, r.name);
    EXPECT_EQ(item_table[r.row].kind, r.kind);
    EXPECT_STREQ(item_table[r.row].load_text, r.load_text);
    EXPECT_EQ(item_table[r.row].type_id, r.type_id);
  }

  std::set<int> kinds;
  std::set<unsigned> ids;
  std::set<std::string> names;
  for (const ItemEntry& e : item_table) {
    kinds.insert(e.kind);
    ids.insert(e.type_id);
    names.insert(ascii_lower(e.name));
    // The fixed-size texts are NUL-terminated inside their arrays.
    EXPECT_LT(std::string(e.name).size(), sizeof e.name) << e.name;
    EXPECT_LT(std::string(e.load_text).size(), sizeof e.load_text) << e.name;
  }
  EXPECT_EQ(kinds.size(), ITEM_COUNT);
  EXPECT_EQ(ids.size(), ITEM_COUNT);
  EXPECT_EQ(names.size(), ITEM_COUNT);  // no two names differ in letter case alone
  EXPECT_EQ(kinds.count(19), 0u);
}

TEST(FindItem, NamesRowsInAnyCaseWithoutPrefixes) {
  // The command line's "/" is not part of a name.
  const std::pair<const char*, int> cases[] = {
      {"D", 18},
      {"d", 18},
      {"-D", -1},
      {"/D", -1},
      {"DD", -1},
      {"", -1},
      {"logo", 43},
      {"Logo256", 42},
      {"LOG", -1},
      {"LOGO2", -1},
      {"vga", 13},
      {"VGA ", -1},
      {" VGA", -1},
      {"chinesessetup", 28},
      {"chinesesetup", 25},
      {"boot", 16},
      {"other", 0},
      {"CPUCODE", 1},
      {"cpucode", 1},
      {"acpitbl", 3},
      {"acpi", 15},
      {"russiansetup", 41},
      {"RuSsIaNsEtUp", 41},
      {"\xD6THER", -1},
  };
  for (const auto& [name, row] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(find_item(name), row);
  }
  // A zero byte is a character of the name, not its end.
  EXPECT_EQ(find_item(std::string_view("D\0", 2)), -1);
  // Every row is found by its own name, in either case.
  for (std::size_t row = 0; row < ITEM_COUNT; ++row) {
    SCOPED_TRACE(item_table[row].name);
    EXPECT_EQ(find_item(item_table[row].name), static_cast<int>(row));
    EXPECT_EQ(find_item(ascii_lower(item_table[row].name)), static_cast<int>(row));
  }
}

TEST(FindItemByTypeId, FirstRowOrNone) {
  const std::pair<std::uint16_t, int> cases[] = {
      {0x4014, 42}, {0x4001, 1},  {0xFFFF, 18}, {0x3333, 0},  {0x4444, 16},
      {0xA000, 15}, {0x7000, -1}, {0x6000, -1}, {0x0000, -1},
  };
  for (const auto& [type_id, row] : cases) {
    SCOPED_TRACE(type_id);
    EXPECT_EQ(find_item_by_type_id(type_id), row);
  }
  for (std::size_t row = 0; row < ITEM_COUNT; ++row)
    EXPECT_EQ(find_item_by_type_id(static_cast<std::uint16_t>(item_table[row].type_id)), static_cast<int>(row));
}

TEST(MicrocodeTypeId, IsTheCpucodeRows) { EXPECT_EQ(microcode_type_id(), 0x4001); }

}  // namespace
