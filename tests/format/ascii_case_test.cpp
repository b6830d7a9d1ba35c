// ASCII letter case, the one folding the tool knows: item names, the words "release"
// and "extract", and typed file names compare with A-Z taken as a-z; every other byte
// (bytes above 0x7F included) compares as it is.
#include <gtest/gtest.h>

#include <string>

#include "optmix/items.hpp"

using optmix::ascii_lower;
using optmix::equal_ignoring_ascii_case;

TEST(AsciiCase, OnlyTheLettersAToZFold) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  const Case cases[] = {
      {"Release", "release", true},
      {"EXTRACT", "extract", true},
      {"vga.BIN", "VGA.bin", true},
      {"", "", true},
      {"vga", "vga ", false},
      {"@[\\]^_", "`{|}~\x7F", false},    // 0x40, 0x5B-0x5F differ from their +0x20 partners
      {"\xC9T\xC9", "\xE9t\xE9", false},  // bytes above 0x7F are not letters
      {"\xC9T\xC9", "\xC9t\xC9", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a + " / " + c.b);
    EXPECT_EQ(equal_ignoring_ascii_case(c.a, c.b), c.equal);
    EXPECT_EQ(equal_ignoring_ascii_case(c.b, c.a), c.equal);
  }
  EXPECT_EQ(ascii_lower("AZaz@[`{\xC9"), "azaz@[`{\xC9");
}
