// Chains that are not all ours: modules of a foreign method, modules that run past their
// region, damaged regions (outside the image, over a map record or another region), and
// tails too short for a free-space marker; what insertion, release and finding do with
// each.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "optmix/image.hpp"
#include "optmix/lzh.hpp"
#include "optmix/module.hpp"
#include "tests/format/format_support.hpp"
#include "tests/image/image_support.hpp"
#include "tools/support/image_builder.hpp"

namespace {

using namespace optmix;
using namespace imagetest;

// Release and replacement move the modules after the removed one as their lengths
// lead, whatever their method bytes; a length that would carry the chain past the
// region end moves nothing (release: not found; replacement: the region is invalid).  A
// module running past its region, and anything after a position that is not ours, is
// neither released nor found.
TEST(ForeignChains, ModulesAfterTheRemovedOneMoveWhateverTheirMethod) {
  const Bytes a = module_of(NET, 100, 70), b = module_of(NET1, 60, 71);
  const Bytes lz5 = foreign_module(0x4015, 80, 72), old_vga = module_of(VGA, 90, 73);
  const Bytes new_vga = module_of(VGA, 120, 74);
  const Bytes lz5_overlong = with_packed_size(foreign_module(0x4015, 10, 75), 0x10000);  // past the region end
  const Bytes vga_overlong = with_packed_size(module_of(VGA, 10, 76), 0x10000);
  struct Case {
    const char* name;
    std::vector<Bytes> chain;
    // Whether the VGA module is found (its chain up to it lies inside the region).
    bool found;
    // Release of VGA: the row afterwards (empty: unchanged, and nothing released).
    std::vector<Bytes> released;
    // Insertion of new_vga: the row afterwards (empty: unchanged, region 0 reported
    // invalid and region 1 takes it).
    std::vector<Bytes> inserted;
  };
  const Case cases[] = {
      {"a foreign module after it", {a, old_vga, lz5, b}, true, {a, lz5, b}, {a, lz5, b, new_vga}},
      {"a foreign module last", {old_vga, lz5}, true, {lz5}, {lz5, new_vga}},
      {"a foreign length past the region after it", {a, old_vga, lz5_overlong}, true, {}, {}},
      {"a foreign module before it", {lz5, old_vga}, false, {}, {}},
      {"the module runs past its region", {a, vga_overlong}, false, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ImageBuilder img = testimg::standard_image();
    chain_into(img, L::main0_start, c.chain);
    const Image original = loaded(img);
    const Bytes row2 = region(original, MAIN0);
    EXPECT_EQ(original.find_module(VGA, RegionGroup::main).has_value(), c.found);
    {
      SCOPED_TRACE("release");
      Image image = original;
      EXPECT_EQ(image.release_module(VGA, RegionGroup::main), !c.released.empty());
      EXPECT_EQ(region(image, MAIN0), c.released.empty() ? row2 : region_of(image, MAIN0, c.released));
      EXPECT_EQ(image.find_module(VGA, RegionGroup::main).has_value(), c.found && c.released.empty());
    }
    {
      SCOPED_TRACE("insert");
      Image image = original;
      const InsertResult r = image.insert_module(new_vga, VGA, RegionGroup::main);
      if (c.inserted.empty()) {
        expect_inserted(r, MAIN1, {MAIN0});
        EXPECT_EQ(region(image, MAIN0), row2);
        EXPECT_EQ(region(image, MAIN1), region_of(image, MAIN1, {new_vga}));  // the next row takes it
      } else {
        expect_inserted(r, MAIN0);
        EXPECT_TRUE(r.replaced);
        EXPECT_EQ(region(image, MAIN0), region_of(image, MAIN0, c.inserted));
        EXPECT_EQ(region(image, MAIN1), Bytes(0x10000, 0xFF));
      }
    }
  }
}

// A region in use is damaged when it reaches outside the image's bytes, or overlaps an
// area-map record or another region in use.
TEST(DamagedRegions, AreThoseOutsideTheImageOrOverlappingMapsOrRegions) {
  struct Case {
    const char* name;
    std::function<ImageBuilder()> build;
    std::vector<bool> damaged;  // rows 0 to 3
  };
  auto standard_with = [](std::uint32_t m0s, std::uint32_t m0e, std::uint32_t m1s, std::uint32_t m1e) {
    return [=] {
      ImageBuilder b = testimg::standard_image();
      b.main_map(L::main_map_at, L::map_word, m0s, m0e, m1s, m1e);
      return b;
    };
  };
  const Case cases[] = {
      {"the standard layout", [] { return testimg::standard_image(); }, {false, false, false, false}},
      {"main region 0 ending past the maps", standard_with(0xC0000, 0xE8000, 0, 0), {false, false, true, false}},
      {"between the boot-block map and the marker",
       standard_with(L::boot_map_at + 36, L::marker_at, 0, 0),
       {false, false, false, false}},
      {"covering the boot-block map's last byte",
       standard_with(L::boot_map_at + 35, L::marker_at, 0, 0),
       {false, false, true, false}},
      {"covering the marker's last byte", standard_with(L::marker_at + 27, 0xE3020, 0, 0), {false, false, true, false}},
      {"covering the main map's first byte",
       standard_with(L::marker_at + 28, L::main_map_at + 1, 0, 0),
       {false, false, true, false}},
      {"starting right after the main map",
       standard_with(L::main_map_at + 32, 0xE4000, 0, 0),
       {false, false, false, false}},
      {"covering the boot-block map", standard_with(0xE2000, 0xE2800, 0, 0), {false, false, true, false}},
      {"main regions overlapping each other",
       standard_with(0xC0000, 0xD0001, 0xD0000, 0xE0000),
       {false, false, true, true}},
      {"main regions touching", standard_with(0xC0000, 0xD0000, 0xD0000, 0xE0000), {false, false, false, false}},
      {"a main region overlapping a boot-block region",
       standard_with(0xC0000, 0xD0000, 0xF3000, 0xF3800),
       {true, false, false, true}},
      {"an empty region overlaps nothing",
       standard_with(0xC0000, 0xD0000, 0xC8000, 0xC8000),
       {false, false, false, false}},
      {"reaching below the image",
       [] {
         ImageBuilder b(0x20000);
         b.boot_map(0xE2710, 0, 0xDF000, 0xE1000, 0xE1000, 0xE2000);
         b.marker(0xE3000);
         b.main_map(0xE3020, 0x1, 0xE4000, 0xE8000, 0, 0);
         return b;
       },
       {true, false, false, false}},
      {"a packed-map region reaching the packed map",
       [] {
         ImageBuilder b(0x40000);
         b.pack_map(0x11, 0xC0000, 0xFFFE1);
         return b;
       },
       {false, false, true, false}},
      {"a packed-map region ending before it",
       [] {
         ImageBuilder b(0x40000);
         b.pack_map(0x11, 0xC0000, 0xFFFE0);
         return b;
       },
       {false, false, false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Image image = loaded(c.build());
    for (int row = 0; row < REGION_COUNT; ++row) EXPECT_EQ(image.region_damaged(row), c.damaged[row]) << row;
  }
}

// A damaged region is never changed: insertion reports it invalid and tries the next
// row, release passes it over; finding and unpacking read it as before.
TEST(DamagedRegions, AreNeverChangedButStillFoundIn) {
  const Bytes net_data = testimg::pseudo_random(200, 80);
  const Bytes net = testimg::stored_module("NET.ROM", NET, net_data);
  const Bytes vga = module_of(VGA, 300, 81);
  // Main region 0 recorded as ending past the marker and the main map; region 1 sound.
  ImageBuilder img = testimg::standard_image();
  img.main_map(L::main_map_at, L::map_word, L::main0_start, 0xE8000, 0xEF000, 0xF0000);
  img.erase(L::main0_start, L::marker_at);
  img.erase(0xEF000, 0xF0000);
  chain_into(img, L::main0_start, {net});
  Image image = loaded(img);
  ASSERT_TRUE(image.region_damaged(MAIN0));
  ASSERT_FALSE(image.region_damaged(MAIN1));
  const Bytes before = whole_window(image);

  EXPECT_FALSE(image.release_module(NET, RegionGroup::main));
  EXPECT_EQ(whole_window(image), before);

  const std::optional<FoundModule> found = image.find_module(NET, RegionGroup::main);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->row, MAIN0);
  lzh::Decoder decoder;
  EXPECT_EQ(formattest::unpack(decoder, image.module_bytes(*found)).bytes, net_data);

  expect_inserted(image.insert_module(vga, VGA, RegionGroup::main), MAIN1, {MAIN0});
  EXPECT_EQ(window(image, 0, 0xEF000), Bytes(before.begin(), before.begin() + 0xEF000));
  EXPECT_EQ(region(image, MAIN1), region_of(image, MAIN1, {vga}));
  // A replacement in the damaged region is refused the same way.
  Image again = loaded(img);
  const Bytes net2 = module_of(NET, 10, 82);
  expect_inserted(again.insert_module(net2, NET, RegionGroup::main), MAIN1, {MAIN0});
  EXPECT_EQ(window(again, 0, 0xEF000), Bytes(before.begin(), before.begin() + 0xEF000));
}

// A chain ending fewer than 11 bytes before its region's end has no room for a marker:
// insertion takes nothing there, without a word, and reads nothing past the region's end
// for one.  The packed-map region grows from an erased tail; one that is not erased is
// reported invalid.
TEST(ShortTails, TakeNothingUnlessTheRegionGrows) {
  const Bytes vga = module_of(VGA, 300, 90);
  for (std::uint32_t tail : {1u, 6u, 10u}) {
    SCOPED_TRACE(tail);
    const Bytes filler = filling(NET, 0x1000 - tail, 91);
    ImageBuilder img = sized_regions(0x1000, 0x1000);
    chain_into(img, L::main0_start, {filler});
    img.put(L::main0_start + 0x1000, Bytes(16, 0x00));  // past the region: not a marker
    Image image = loaded(img);
    const Bytes row2 = region(image, MAIN0);
    expect_inserted(image.insert_module(vga, VGA, RegionGroup::main), MAIN1);
    EXPECT_EQ(region(image, MAIN0), row2);
    EXPECT_EQ(region(image, MAIN1), region_of(image, MAIN1, {vga}));
  }
  struct Grow {
    std::uint32_t tail;
    std::uint8_t fill;
    bool taken;
  } grows[] = {{5, 0xFF, true}, {10, 0xFF, true}, {5, 0x00, false}};
  for (const Grow& g : grows) {
    SCOPED_TRACE(std::to_string(g.tail) + " bytes of " + std::to_string(g.fill));
    const Bytes filler = filling(NET, PM_END - PM_START - g.tail, 92);
    ImageBuilder img = packmap_image();
    chain_into(img, PM_START, {filler});
    for (std::uint32_t p = PM_END - g.tail; p < PM_END; ++p) img.at(p) = g.fill;
    img.put(PM_END, Bytes(16, 0x00));  // past the region: what a marker read there finds
    Image image = loaded(img);
    const Bytes before = whole_window(image);
    const InsertResult r = image.insert_module(vga, VGA, RegionGroup::main);
    if (!g.taken) {
      expect_no_space(r, {MAIN0});
      EXPECT_EQ(whole_window(image), before);
      continue;
    }
    expect_inserted(r, MAIN0);
    const std::uint32_t h = length_of(vga) - g.tail;
    EXPECT_EQ(image.regions()[2].start, PM_START - h);
    EXPECT_EQ(window(image, PM_START - h, PM_END), placed({filler, vga}));
  }
}

}  // namespace
