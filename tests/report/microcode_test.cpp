// The microcode table of an unpacked microcode module: cells, lines and the quiet ends of
// the table.
#include <string>

#include <gtest/gtest.h>

#include "optmix/report.hpp"
#include "tools/support/microcode_helpers.hpp"

namespace {

using namespace mctest;
using optmix::microcode_table;

TEST(MicrocodeTableTest, GivesTheCellsOfEachModule) {
  Bytes high_bits = microcode_content({{0x12345678, 0x1122330B, 0x000106A5}});
  put_le32(high_bits, 8, 0xABCD0000u | (high_bits[8] | high_bits[9] << 8));  // high half ignored
  Bytes past_end = microcode_content(updates(2));
  put_le32(past_end, 12, static_cast<std::uint32_t>(past_end.size() - 47));  // header cut by the end
  Bytes headers_gone = microcode_content(updates(5));
  headers_gone.resize(8 + 4 * 6);  // the bytes end right after the offset table
  Bytes just_fits = microcode_content(updates(1));
  put_le32(just_fits, 8, static_cast<std::uint32_t>(just_fits.size() - 48));

  struct Case {
    const char* name;
    Bytes content;
    std::string cells;
  } cases[] = {
      {"no updates: 0xFFFF first", microcode_content({}), ""},
      {"four updates: one full line", microcode_content(updates(4)), FOUR_CELLS},
      {"five updates: the last line unfinished", microcode_content(updates(5)), FIVE_CELLS},
      {"eight updates: two full lines", microcode_content(updates(8)),
       FOUR_CELLS + "   10  14   0684  |     20  15   0685  |     40  16   0686  |     80  17   0687\n"},
      {"only low bytes and low 16 bits show", high_bits, "   78  0B   06A5  |  "},
      {"header that the end of the bytes cuts", past_end, "   01  10   0680  |  "},
      {"header ending at the end of the bytes", just_fits, "   01  10   0680  |  "},
      {"headers missing after the table", headers_gone, ""},
      {"first entry cut by the end of the bytes", Bytes(11, 0), ""},
      {"no bytes at all (no module unpacked)", Bytes{}, ""},
      {"third entry (header bytes EE EE) pointing past the end", microcode_content(updates(2), false),
       "   01  10   0680  |     02  11   0681  |  "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(microcode_table(c.content), MICROCODE_HEADING + c.cells);
  }
}

// The table of no bytes is its headings, whatever span stands for them.
TEST(MicrocodeTableTest, NoBytesGiveTheHeadingsOnly) {
  EXPECT_EQ(microcode_table({}), MICROCODE_HEADING);
  const Bytes some = microcode_content(updates(4));
  EXPECT_EQ(microcode_table(std::span<const std::uint8_t>(some).first(0)), MICROCODE_HEADING);
}

TEST(MicrocodeTableTest, FullLinesAreAsWideAsTheHeading) {
  const std::string out = microcode_table(microcode_content(updates(8)));
  std::size_t start = 1;  // after the leading line break
  for (std::size_t end; (end = out.find('\n', start)) != std::string::npos; start = end + 1)
    if (start > 1) {
      EXPECT_EQ(end - start, 79u) << out.substr(start, end - start);
    }
}

// Every update header the offset table names is read where it lies, in table order,
// even when entries repeat or point backwards; an entry of 0xFFFF ends the table.
TEST(MicrocodeTableTest, EntriesAreFollowedInTableOrder) {
  Bytes repeated = microcode_content(updates(2));
  put_le32(repeated, 12, repeated[8] | repeated[9] << 8);  // the second entry names the first header
  Bytes early_end = microcode_content(updates(3));
  put_le32(early_end, 12, 0xFFFF);  // the second entry ends the table
  struct Case {
    const char* name;
    Bytes content;
    std::string cells;
  } cases[] = {
      {"an entry naming an earlier header", repeated, "   01  10   0680  |     01  10   0680  |  "},
      {"0xFFFF before the last update", early_end, "   01  10   0680  |  "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(microcode_table(c.content), MICROCODE_HEADING + c.cells);
  }
}

}  // namespace
