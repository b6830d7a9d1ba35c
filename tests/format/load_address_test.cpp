// The one parser of load addresses "SSSS:OOOO": hex digits in either letter case, at
// most one colon, an empty offset read as 0, a segment that is never empty, the low 16
// bits of each part; everything else refused.  The texts typed after /OTHER and the item
// table's own texts go through it alike.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "optmix/items.hpp"
#include "optmix/module.hpp"

namespace {

using optmix::LoadAddress;
using optmix::parse_load_address;

struct AddressCase {
  const char* text;
  bool valid;
  std::uint16_t segment;
  std::uint16_t offset;
};

TEST(ParseLoadAddress, SegmentAndOffset) {
  const AddressCase cases[] = {
      {"4001:0", true, 0x4001, 0x0000},
      {"6000:0", true, 0x6000, 0x0000},
      {"4013:8", true, 0x4013, 0x0008},
      {"A000:0", true, 0xA000, 0x0000},
      {"a000:0", true, 0xA000, 0x0000},
      {"a0b1:c", true, 0xA0B1, 0x000C},  // either letter case
      {"A0B1:C", true, 0xA0B1, 0x000C},
      {"aBcD:EfAb", true, 0xABCD, 0xEFAB},
      {"0000:0", true, 0x0000, 0x0000},  // a segment of 0 parses: the command line refuses it
      {"f:0", true, 0x000F, 0x0000},
      {"6000", true, 0x6000, 0x0000},  // no colon: the offset is 0
      {"1234", true, 0x1234, 0x0000},
      {"6000:", true, 0x6000, 0x0000},    // an empty offset is 0
      {"16000:0", true, 0x6000, 0x0000},  // the low 16 bits of each part
      {"12345678:9ABCDEF", true, 0x5678, 0xCDEF},
      {"1234567890abcdef:0", true, 0xCDEF, 0x0000},
      {"0000000000000000000000000000000000004013:0", true, 0x4013, 0x0000},
      {"", false, 0, 0},  // the segment is never empty
      {":", false, 0, 0},
      {":6000", false, 0, 0},
      {"1:2:3", false, 0, 0},  // one colon at most
      {"6000::0", false, 0, 0},
      {"4G01:0", false, 0, 0},  // anything but hex digits
      {"60g0:0", false, 0, 0},
      {"60 0:0", false, 0, 0},
      {" 6000:0", false, 0, 0},
      {"6000:0 ", false, 0, 0},
      {"0x60:0", false, 0, 0},
      {"-600:0", false, 0, 0},
      {"+600:0", false, 0, 0},
      {"6000:zz", false, 0, 0},
      {"6000:-1", false, 0, 0},
      {"6000;0", false, 0, 0},
  };
  for (const AddressCase& c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<LoadAddress> a = parse_load_address(c.text);
    ASSERT_EQ(a.has_value(), c.valid);
    if (!a) continue;
    EXPECT_EQ(a->segment, c.segment);
    EXPECT_EQ(a->offset, c.offset);
  }
  // A zero byte inside the text is a character like any other.
  EXPECT_FALSE(parse_load_address(std::string_view("6000\0:0", 7)).has_value());
  EXPECT_FALSE(parse_load_address(std::string_view("6000:0\0", 7)).has_value());
}

// The item table's texts all parse; each row whose modules are packed under its text
// loads at the segment it is searched by.  /OTHER packs under the typed text, /BOOT
// chooses the boot block and /D lists: their rows carry 7000:0, not their type ids.
TEST(ParseLoadAddress, EveryItemTextParsesToItsTypeId) {
  for (const optmix::ItemEntry& e : optmix::item_table) {
    SCOPED_TRACE(e.name);
    const std::optional<LoadAddress> a = parse_load_address(e.load_text);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->offset, 0);
    if (e.kind == optmix::KIND_OTHER || e.kind == optmix::KIND_BOOT || e.kind == optmix::KIND_D) {
      EXPECT_EQ(a->segment, 0x7000);
      EXPECT_NE(a->segment, e.type_id);
    } else {
      EXPECT_EQ(a->segment, e.type_id & 0xFFFF);
    }
  }
}

}  // namespace
