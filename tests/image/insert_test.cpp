// Inserting a packed-module file into the regions of a loaded image: exact window bytes
// (sum bytes, 0xFF fill, moved modules), the region and position chosen, replacement,
// the regions reported invalid, refusals that leave the window as it was, and the growth
// of the packed-map region at the image's front.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "optmix/image.hpp"
#include "optmix/module.hpp"
#include "tests/image/image_support.hpp"
#include "tools/support/image_builder.hpp"

namespace {

using namespace optmix;
using namespace imagetest;

// Builds the expected window from the snapshot taken before the insert. Only the module's bytes
// and the one sum byte after them may change, so vga.size() + 1 bytes starting at main0_start are
// copied over from the result; any other changed byte makes the last comparison fail.
TEST(Insert, AnEmptyRegionReceivesTheModuleAtItsStart) {
  Image image = loaded(testimg::standard_image());
  const Bytes vga = module_of(VGA, 700, 1);
  const Bytes before = whole_window(image);
  const InsertResult r = image.insert_module(vga, VGA, RegionGroup::main);
  expect_inserted(r, MAIN0);
  EXPECT_FALSE(r.replaced);
  EXPECT_EQ(r.replaced_name, "");
  EXPECT_EQ(r.position, L::main0_start);
  EXPECT_EQ(region(image, MAIN0), region_of(image, MAIN0, {vga}));
  // The single byte right after the module's file holds byte_sum(vga). The module therefore takes
  // vga.size() + 1 bytes of the region.
  EXPECT_EQ(image.window()[L::main0_start + vga.size()], byte_sum(vga));
  // Nothing outside the module changed.
  Bytes expect = before;
  std::copy(image.window().begin() + L::main0_start, image.window().begin() + L::main0_start + vga.size() + 1,
            expect.begin() + L::main0_start);
  EXPECT_EQ(whole_window(image), expect);
  // Placing a module in an ordinary region never changes the image's size.
  EXPECT_EQ(image.size(), 0x100000u);
}

TEST(Insert, TheSumByteOfAModuleSummingToAMultipleOf256IsZero) {
  Image image = loaded(testimg::standard_image());
  Bytes content = testimg::pseudo_random(50, 2);
  Bytes vga = testimg::stored_module("Z.ROM", VGA, content);
  // Adjust the last content byte until the whole file sums to 0 (CRC and header sum follow).
  for (int v = 0; v < 256 && byte_sum(vga) != 0; ++v) {
    content.back() = static_cast<std::uint8_t>(v);
    vga = testimg::stored_module("Z.ROM", VGA, content);
  }
  // If no value of the last content byte gives a sum of 0, the test stops here rather than
  // checking a sum byte that would not be zero.
  ASSERT_EQ(byte_sum(vga), 0);
  expect_inserted(image.insert_module(vga, VGA, RegionGroup::main), MAIN0);
  // A file summing to 0 modulo 256 gets a stored sum byte of 0x00.
  EXPECT_EQ(image.window()[L::main0_start + vga.size()], 0x00);
  EXPECT_EQ(region(image, MAIN0), region_of(image, MAIN0, {vga}));
}

TEST(Insert, AppendsAtTheFreeSpaceMarker) {
  const Bytes a = module_of(NET, 100, 3), b = module_of(NET1, 60, 4), vga = module_of(VGA, 300, 5);
  ImageBuilder img = testimg::standard_image();
  chain_into(img, L::main0_start, {a, b});
  Image image = loaded(img);
  const InsertResult r = image.insert_module(vga, VGA, RegionGroup::main);
  expect_inserted(r, MAIN0);
  // The new module starts where the chain of a then b ends, that is, at the region start plus the
  // two chained lengths.
  EXPECT_EQ(r.position, L::main0_start + length_of(a) + length_of(b));
  EXPECT_EQ(region(image, MAIN0), region_of(image, MAIN0, {a, b, vga}));
  // Only the first region that takes the module is written; region 1 stays erased.
  EXPECT_EQ(region(image, MAIN1), Bytes(L::main1_end - L::main1_start, 0xFF));
}

TEST(Insert, AModuleOfTheSameTypeIdIsReplacedAndMovesLast) {
  const Bytes a = module_of(NET, 100, 6), b = module_of(NET1, 60, 7);
  const Bytes old_vga = module_of(VGA, 200, 8), new_vga = module_of(VGA, 333, 9);
  struct Case {
    const char* name;
    std::vector<Bytes> before;
    std::vector<Bytes> after;
  };
  const Case cases[] = {
      {"first", {old_vga, a, b}, {a, b, new_vga}},
      {"middle", {a, old_vga, b}, {a, b, new_vga}},
      {"last", {a, b, old_vga}, {a, b, new_vga}},
      {"alone", {old_vga}, {new_vga}},
  };
  // In each case the old VGA module leaves its place, the modules after it close the gap, and the
  // new one is appended after the last of them.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ImageBuilder img = testimg::standard_image();
    chain_into(img, L::main0_start, c.before);
    Image image = loaded(img);
    const InsertResult r = image.insert_module(new_vga, VGA, RegionGroup::main);
    expect_inserted(r, MAIN0);
    EXPECT_TRUE(r.replaced);
    // replaced_name reports the module that was taken out.
    EXPECT_EQ(r.replaced_name, "M008.ROM");
    // The new module is the chain's last, so it starts at the placed chain's size minus its own
    // length. In "alone" that is as far from main0_start as placed adds beyond new_vga.
    EXPECT_EQ(r.position, L::main0_start + placed(c.after).size() - length_of(new_vga));
    EXPECT_EQ(region(image, MAIN0), region_of(image, MAIN0, c.after));
  }
}

TEST(Insert, AModuleEndingExactlyAtTheRegionEndIsAccepted) {
  const Bytes vga = module_of(VGA, 500, 10), net = module_of(NET, 20, 11);
  // Region 0 is exactly one module long, and region 1 is 0x1000 bytes.
  Image image = loaded(sized_regions(length_of(vga), 0x1000));
  expect_inserted(image.insert_module(vga, VGA, RegionGroup::main), MAIN0);
  // A full region is compared against the placed chain alone: no room is left for a free-space
  // marker or for 0xFF fill.
  EXPECT_EQ(region(image, MAIN0), placed({vga}));
  // The full region has no free-space marker before its end: the next module goes on.
  expect_inserted(image.insert_module(net, NET, RegionGroup::main), MAIN1);
  EXPECT_EQ(region(image, MAIN0), placed({vga}));
  EXPECT_EQ(region(image, MAIN1), region_of(image, MAIN1, {net}));
  // And a replacement of the same size still fits.
  const Bytes vga2 = module_of(VGA, 500, 12);
  // The old module is removed before room is measured. A same-length replacement therefore fits
  // the full region again, and the module in region 1 is left alone.
  const InsertResult r = image.insert_module(vga2, VGA, RegionGroup::main);
  expect_inserted(r, MAIN0);
  EXPECT_TRUE(r.replaced);
  EXPECT_EQ(region(image, MAIN0), placed({vga2}));
}

TEST(Insert, AReplacementThatDoesNotFitLeavesTheOldModuleAndGoesOn) {
  const Bytes old_vga = module_of(VGA, 100, 13), a = module_of(NET, 100, 14);
  const Bytes new_vga = module_of(VGA, 400, 15);
  // Region 0 has 200 spare bytes beyond old_vga and a. Even with old_vga removed, a plus new_vga
  // does not fit.
  ImageBuilder img = sized_regions(length_of(old_vga) + length_of(a) + 200, 0x1000);
  chain_into(img, L::main0_start, {old_vga, a});
  Image image = loaded(img);
  // Snapshot of region 0. The refused replacement must leave old_vga and a byte for byte where
  // they were.
  const Bytes row2 = region(image, MAIN0);
  const InsertResult r = image.insert_module(new_vga, VGA, RegionGroup::main);
  expect_inserted(r, MAIN1);
  // replaced stays false because the module of the same type in region 0 was never removed.
  EXPECT_FALSE(r.replaced);
  EXPECT_EQ(region(image, MAIN0), row2);
  EXPECT_EQ(region(image, MAIN1), region_of(image, MAIN1, {new_vga}));
}

TEST(Insert, AnEarlierRowWinsAndALaterRowsModuleOfTheKindStays) {
  const Bytes later = module_of(VGA, 80, 16), vga = module_of(VGA, 90, 17);
  ImageBuilder img = testimg::standard_image();
  chain_into(img, L::main1_start, {later});
  Image image = loaded(img);
  // Region 0 is tried first and is empty, so the module goes there. The VGA module already in
  // region 1 is not treated as one to replace.
  const InsertResult r = image.insert_module(vga, VGA, RegionGroup::main);
  expect_inserted(r, MAIN0);
  EXPECT_FALSE(r.replaced);
  EXPECT_EQ(region(image, MAIN0), region_of(image, MAIN0, {vga}));
  EXPECT_EQ(region(image, MAIN1), region_of(image, MAIN1, {later}));
}

TEST(Insert, TheGroupChoosesTheRows) {
  const Bytes big = filling(NET, 0x4000 - 3, 18), epa = module_of(EPA, 100, 19);
  Image image = loaded(testimg::standard_image());
  // Boot-block region 0 is 0x4000 bytes: a module that does not fit goes to region 1.
  expect_inserted(image.insert_module(big, NET, RegionGroup::boot), BOOT0);
  // big fills boot region 0, so epa goes to boot region 1. The boot group never reaches the main
  // regions checked below.
  expect_inserted(image.insert_module(epa, EPA, RegionGroup::boot), BOOT1);
  EXPECT_EQ(region(image, BOOT0), region_of(image, BOOT0, {big}));
  EXPECT_EQ(region(image, BOOT1), region_of(image, BOOT1, {epa}));
  EXPECT_EQ(region(image, MAIN0), Bytes(0x10000, 0xFF));
  EXPECT_EQ(region(image, MAIN1), Bytes(0x10000, 0xFF));
}

TEST(Insert, BrokenChainsAreReportedAndTheNextRowIsTried) {
  const Bytes vga = module_of(VGA, 300, 20), a = module_of(NET, 50, 21);
  // A module of the same kind whose packed size claims more than the region holds.
  const Bytes overlong = with_packed_size(module_of(VGA, 40, 22), 0x20000);
  // A packed-module file whose packed size reads as the free-space marker.
  const Bytes marker_size = with_packed_size(vga, FREE_SPACE_MARKER);
  struct Case {
    const char* name;
    std::vector<Bytes> chain;
    Bytes garbage_after;  // bytes after the chain instead of free space
    Bytes file;
    bool region1_takes_it;
  };
  // Each case leaves region 0 unusable for vga. In all but the last, region 1 then takes the file
  // and region 0 is listed as damaged.
  const Case cases[] = {
      {"no marker and no module at the start", {}, Bytes(16, 0x00), vga, true},
      {"garbage after a module", {a}, Bytes(16, 0x11), vga, true},
      {"chain end past the region while replacing", {a, overlong}, {}, vga, true},
      {"garbage after the module being replaced", {vga, a}, Bytes(16, 0x00), vga, true},
      // Region 1 reads the same lying size when appending: it fits nowhere.
      {"new module's packed size is the marker", {a, vga}, {}, marker_size, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ImageBuilder img = testimg::standard_image();
    // chain_into returns the chain's end. The garbage is written there, in place of the free-space
    // marker; an empty garbage writes nothing.
    img.put(chain_into(img, L::main0_start, c.chain), c.garbage_after);
    Image image = loaded(img);
    // Snapshot of region 0. In every case, the replacing ones included, the insert must leave it
    // unchanged, so a failed replacement keeps the old module.
    const Bytes row2 = region(image, MAIN0);
    const InsertResult r = image.insert_module(c.file, VGA, RegionGroup::main);
    EXPECT_EQ(region(image, MAIN0), row2);
    if (c.region1_takes_it) {
      expect_inserted(r, MAIN1, {MAIN0});
      EXPECT_EQ(region(image, MAIN1), region_of(image, MAIN1, {c.file}));
    } else {
      // No region takes the file, and region 0 is still the only one reported damaged.
      expect_no_space(r, {MAIN0});
      EXPECT_EQ(region(image, MAIN1), Bytes(0x10000, 0xFF));
    }
  }
}

TEST(Insert, NoRowTakingTheModuleIsReportedOnce) {
  const Bytes vga = module_of(VGA, 300, 23);
  // Region 0 broken, region 1 too small.
  ImageBuilder img = sized_regions(0x1000, 100);
  // Sixteen zero bytes at the region start are neither a module nor a free-space marker.
  img.put(L::main0_start, Bytes(16, 0x00));
  Image image = loaded(img);
  const Bytes before = whole_window(image);
  // Region 1 is only 100 bytes, too small for vga, but not damaged: only MAIN0 appears in the
  // report.
  expect_no_space(image.insert_module(vga, VGA, RegionGroup::main), {MAIN0});
  EXPECT_EQ(whole_window(image), before);
}

TEST(Insert, AChainThatRunsPastTheRegionEndIsRefusedSilently) {
  const Bytes overlong = with_packed_size(module_of(NET, 40, 24), 0xFFFFFF00u);  // far beyond the window
  const Bytes vga = module_of(VGA, 300, 25);
  ImageBuilder img = testimg::standard_image();
  // This overlong module is of a different kind from the one inserted.
  chain_into(img, L::main0_start, {overlong});
  Image image = loaded(img);
  const Bytes row2 = region(image, MAIN0);
  // Region 0 is skipped without being listed as damaged. Compare the replacing case in
  // BrokenChainsAreReportedAndTheNextRowIsTried, where region 0 is reported.
  expect_inserted(image.insert_module(vga, VGA, RegionGroup::main), MAIN1);
  EXPECT_EQ(region(image, MAIN0), row2);
  EXPECT_EQ(region(image, MAIN1), region_of(image, MAIN1, {vga}));
}

TEST(Insert, APackedModuleFileThatLiesAboutItsLengthIsNotPlaced) {
  const Bytes vga = module_of(VGA, 300, 26);
  struct Case {
    const char* name;
    Bytes file;
  };
  const Case cases[] = {
      {"shorter than its header claims", Bytes(vga.begin(), vga.end() - 10)},
      {"shorter than a header", Bytes(vga.begin(), vga.begin() + 5)},
      {"shorter than the fields a chain position needs", Bytes(vga.begin(), vga.begin() + 10)},
      {"empty", {}},
      {"no module at all", Bytes(400, 0x00)},
      {"a header too short to hold the type id",
       [&] {
         Bytes m = vga;
         // Writes 16 into the byte at offset HDR_SIZE of an otherwise valid file.
         m[HDR_SIZE] = 16;
         return m;
       }()},
  };
  ImageBuilder img = testimg::standard_image();
  const Bytes old_vga = module_of(VGA, 100, 27);
  chain_into(img, L::main0_start, {old_vga});
  Image image = loaded(img);
  const Bytes before = whole_window(image);
  // Every case runs on the same image against one snapshot. A case that changed any byte would
  // also make every later case fail.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A bad file is refused before any region is examined: no region is reported damaged, and
    // old_vga stays.
    expect_no_space(image.insert_module(c.file, VGA, RegionGroup::main));
    EXPECT_EQ(whole_window(image), before);
  }
}

// The modules after a removed one move down as their lengths lead and the bytes after
// the chain's new end are erased, whatever stood there.
TEST(Insert, TheModulesAfterAReplacedOneMoveDownAndTheRestIsErased) {
  const Bytes a = module_of(NET, 100, 28), b = module_of(NET1, 60, 29), c = module_of(VGA, 70, 30);
  const Bytes small_b = module_of(NET1, 10, 31);
  ImageBuilder img = testimg::standard_image();
  const std::uint32_t end = chain_into(img, L::main0_start, {a, b, c});
  // These zeros lie past the chain end but inside region 0. They must be erased, or the comparison
  // with region_of's fill would fail.
  img.put(end + 40, Bytes(8, 0x00));  // inside the free space: erased by the move
  Image image = loaded(img);
  const InsertResult r = image.insert_module(small_b, NET1, RegionGroup::main);
  expect_inserted(r, MAIN0);
  EXPECT_TRUE(r.replaced);
  // c moves down over b's place, and the shorter small_b is appended last.
  EXPECT_EQ(region(image, MAIN0), region_of(image, MAIN0, {a, c, small_b}));
}

// --- Packed-map regions ----------------------------------------------------------

std::uint32_t start_field(const Image& image) {
  // Reads the 4-byte little-endian field at the offset the maps record. For a packed-map image
  // that offset is 0xFFFF0, the place the test below patches.
  return read_le(image.window().data() + image.maps().packed_map_start_field, 4);
}

TEST(PackedMapInsert, ARegionTooSmallGrowsDownwardsByExactlyTheMissingBytes) {
  const Bytes filler = module_of(NET, 0x4000 - 300, 31), vga = module_of(VGA, 1000, 32);
  ImageBuilder img = packmap_image();
  chain_into(img, PM_START, {filler});
  Image image = loaded(img);
  ASSERT_TRUE(image.maps().packed_map);
  const Bytes before = whole_window(image);
  // h is how far the chain would end past PM_END once vga is appended. For example, a chain ending
  // 500 bytes past PM_END gives h = 500, and the region must start 500 bytes lower.
  const std::uint32_t h = PM_START + length_of(filler) + length_of(vga) - PM_END;

  const InsertResult r = image.insert_module(vga, VGA, RegionGroup::main);
  expect_inserted(r, MAIN0);
  // The filler moved down with the region, so vga starts h bytes lower than it would have.
  EXPECT_EQ(r.position, PM_START - h + length_of(filler));
  EXPECT_EQ(image.size(), PM_SIZE + h);
  EXPECT_EQ(image.regions()[2].start, PM_START - h);
  EXPECT_EQ(image.regions()[2].end, PM_END);
  // The field keeps its high bits 0xFFF00000, and its low part drops by the same h as the region
  // start.
  EXPECT_EQ(start_field(image), (0xFFF00000 | PM_START) - h);
  EXPECT_EQ(window(image, PM_START - h, PM_END), placed({filler, vga}));
  // Below the moved region and above it, the window is as it was (the start field aside).
  EXPECT_EQ(window(image, 0, PM_START - h), Bytes(before.begin(), before.begin() + PM_START - h));
  Bytes above = window(image, PM_END, WINDOW_SIZE);
  // Puts the old start-field value back into the copy. The comparison then ignores only those 4
  // bytes at 0xFFFF0.
  write_le(above.data() + (0xFFFF0 - PM_END), 4, 0xFFF00000 | PM_START);
  EXPECT_EQ(above, Bytes(before.begin() + PM_END, before.end()));

  // The image as a file is h bytes longer, at its front: its first bytes are the moved
  // start of the region.  It loads again with that region.
  const Bytes file(image.file_bytes().begin(), image.file_bytes().end());
  ASSERT_EQ(file.size(), PM_SIZE + h);
  const Bytes moved = placed({filler, vga});
  EXPECT_EQ(Bytes(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(moved.size())), moved);
  // The image is right-aligned in the window, so its file is the window's last PM_SIZE + h bytes.
  EXPECT_EQ(file, window(image, WINDOW_SIZE - (PM_SIZE + h), WINDOW_SIZE));
  Image again;
  // Loading the grown file again finds the region at its new start through the rewritten start
  // field.
  ASSERT_EQ(Image::load(file, again), LoadStatus::loaded);
  EXPECT_EQ(again.regions()[2].start, PM_START - h);
  ASSERT_TRUE(again.find_module(VGA, RegionGroup::main).has_value());
  EXPECT_EQ(again.find_module(VGA, RegionGroup::main)->pos, r.position);
}

TEST(PackedMapInsert, AFullRegionGrowsByTheWholeModuleWhenFreeSpaceFollowsIt) {
  const Bytes filler = filling(NET, 0x4000, 33), vga = module_of(VGA, 500, 34);
  ImageBuilder img = packmap_image();
  chain_into(img, PM_START, {filler});
  // Sixteen bytes right after the full region are set apart from the rest of the image.
  img.erase(PM_END, PM_END + 16);
  Image image = loaded(img);
  expect_inserted(image.insert_module(vga, VGA, RegionGroup::main), MAIN0);
  EXPECT_EQ(image.regions()[2].start, PM_START - length_of(vga));
  EXPECT_EQ(window(image, PM_START - length_of(vga), PM_END), placed({filler, vga}));
  // Growth only moves the region's start down, so nothing above PM_END is written.
  EXPECT_EQ(window(image, PM_END, PM_END + 16), Bytes(16, 0xFF));
}

TEST(PackedMapInsert, AReplacementGrowsAfterTheOldModuleIsRemoved) {
  const Bytes old_vga = module_of(VGA, 1000, 35), net = filling(NET, 0x4000 - length_of(old_vga) - 100, 36);
  const Bytes new_vga = module_of(VGA, 1500, 37);
  ImageBuilder img = packmap_image();
  chain_into(img, PM_START, {old_vga, net});
  Image image = loaded(img);
  // Growth is measured on the chain after old_vga is removed: net plus new_vga minus the region's
  // size.
  const std::uint32_t h = length_of(net) + length_of(new_vga) - (PM_END - PM_START);
  const InsertResult r = image.insert_module(new_vga, VGA, RegionGroup::main);
  expect_inserted(r, MAIN0);
  EXPECT_TRUE(r.replaced);
  EXPECT_EQ(image.regions()[2].start, PM_START - h);
  EXPECT_EQ(window(image, PM_START - h, PM_END), placed({net, new_vga}));
}

// The region may grow until the image fills the window: the start field then holds the
// region's new start, which must stay above 0.
TEST(PackedMapInsert, GrowthUpToTheWholeWindow) {
  // A 0xFC000-byte image sits at window offset 0x100000 - 0xFC000 = 0x4000, which is also the
  // region's start.
  constexpr std::uint32_t size = 0xFC000, start = 0x4000, end = 0x8000;
  const Bytes filler = module_of(NET, 0x4000 - 300, 38);
  // The module's length is the room left in the region plus start. That makes the growth h equal
  // start, 0x4000, so the region would begin at window offset 0.
  const Bytes vga = filling(VGA, end - (start + length_of(filler)) + start, 39);  // growth = start
  for (std::uint32_t high_bits : {0xFFF00000u, 0u}) {
    SCOPED_TRACE(high_bits);
    ImageBuilder img = packmap_image(size, start, end, high_bits);
    chain_into(img, start, {filler});
    Image image = loaded(img);
    const Bytes before = whole_window(image);
    const InsertResult r = image.insert_module(vga, VGA, RegionGroup::main);
    if (high_bits == 0) {
      // The start field would become 0.
      expect_no_space(r);
      EXPECT_EQ(whole_window(image), before);
      EXPECT_EQ(image.size(), size);
      continue;
    }
    expect_inserted(r, MAIN0);
    EXPECT_EQ(image.size(), WINDOW_SIZE);
    EXPECT_EQ(image.regions()[2].start, 0u);
    // With the region at 0, the start field's low part becomes 0 and only the high bits remain.
    EXPECT_EQ(start_field(image), high_bits);
    EXPECT_EQ(window(image, 0, end), placed({filler, vga}));
  }
}

TEST(PackedMapInsert, GrowthThatWouldLeaveTheWindowOrBreakTheMapIsRefused) {
  const Bytes filler = module_of(NET, 0x4000 - 300, 38), vga = module_of(VGA, 1000, 39);
  const Bytes far_module = with_packed_size(module_of(EPA, 10, 40), 0x10000);  // next position past the window
  struct Case {
    const char* name;
    std::function<ImageBuilder()> build;
  };
  // Each case builds a packed-map image that cannot take vga, whether by growing or in place.
  const Case cases[] = {
      {"image would exceed 1 MiB",
       [&] {
         // The image already fills the window, so it has no room to grow downwards.
         ImageBuilder b = packmap_image(0x100000, 0x00000, 0x04000);
         chain_into(b, 0x00000, {filler});
         return b;
       }},
      {"walk past the window top",
       [&] {
         ImageBuilder b = packmap_image(PM_SIZE, PM_START, 0xFFF00);
         chain_into(b, PM_START, {filling(NET, 0xFFF00 - PM_START, 41)});
         // A module stands right at the region end, and its packed size leads the chain's next
         // position past the window top.
         b.put(0xFFF00, testimg::with_sum_byte(far_module));
         return b;
       }},
      {"region does not begin at the image's first byte",
       [&] {
         ImageBuilder b = packmap_image(PM_SIZE, 0xF8000, 0xFC000);
         chain_into(b, 0xF8000, {filler});
         return b;
       }},
      {"chain runs past the region end",
       [&] {
         ImageBuilder b = packmap_image();
         // The chain is 100 bytes longer than the 0x4000-byte region.
         chain_into(b, PM_START, {filling(NET, 0x4000 + 100, 42)});
         b.erase(PM_END + 100, PM_END + 200);
         return b;
       }},
      {"replacement that would exceed 1 MiB keeps the old module",
       [&] {
         // The region is at the window's bottom in a full-size image. Removing old_vga and
         // appending vga would still need growth, so old_vga must stay.
         ImageBuilder b = packmap_image(0x100000, 0x00000, 0x04000);
         const Bytes old_vga = module_of(VGA, 100, 43);
         chain_into(b, 0x00000, {old_vga, filling(NET, 0x4000 - length_of(old_vga) - 200, 46)});
         return b;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Image image = loaded(c.build());
    ASSERT_TRUE(image.maps().packed_map);
    const Bytes before = whole_window(image);
    // Besides the window bytes, the image size and region 2's start must come out unchanged.
    const std::uint32_t size = image.size(), start = image.regions()[2].start;
    expect_no_space(image.insert_module(vga, VGA, RegionGroup::main));
    EXPECT_EQ(whole_window(image), before);
    EXPECT_EQ(image.size(), size);
    EXPECT_EQ(image.regions()[2].start, start);
  }
}

TEST(PackedMapInsert, BootBlockRegionsOfAPackedMapImageDoNotGrow) {
  const Bytes filler = filling(NET, 0x100 - 3, 44), epa = module_of(EPA, 100, 45);
  ImageBuilder img = packmap_image();
  // Boot region 0 keeps the low 20 bits of its bounds, 0xF0000 to 0xF0100, which is 0x100 bytes.
  // Its 0 and 0 bounds leave boot region 1 empty.
  img.boot_map(L::boot_map_at, 0, 0xFFFF0000, 0xFFFF0100, 0, 0);
  img.erase(0xF0000, 0xF0100);
  // The filler fills those 0x100 bytes, so epa does not fit.
  chain_into(img, 0xF0000, {filler});
  Image image = loaded(img);
  ASSERT_TRUE(image.maps().packed_map);
  const Bytes before = whole_window(image);
  // Only the main packed-map region grows. A full boot region is refused even in a packed-map
  // image.
  expect_no_space(image.insert_module(epa, EPA, RegionGroup::boot));
  EXPECT_EQ(whole_window(image), before);
  EXPECT_EQ(image.regions()[0].start, 0xF0000u);
}

}  // namespace
