// Insertion, release and extraction in the regions of a loaded image: exact window
// bytes (sum bytes, 0xFF fill, moved modules), messages, results and working files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "image/common.hpp"
#include "image/format/module.hpp"
#include "image/pack.hpp"
#include "image/window.hpp"
#include "tests/image/container_fixture.hpp"
#include "tools/support/image_builder.hpp"

namespace {

using containertest::Bytes;
using containertest::concat;
using containertest::erased_to;
using testimg::ImageBuilder;
using testimg::stored_module;
using testimg::with_sum_byte;
using L = testimg::StandardLayout;

// Type ids used throughout; matching in insert, release and extract is by type id, so the tests
// only need these four to differ from each other.
constexpr std::uint16_t VGA = 0x4013;
constexpr std::uint16_t NET = 0x4011;
constexpr std::uint16_t NET1 = 0x4012;
constexpr std::uint16_t EPA = 0x4002;

// Stored modules of distinct content under 8-byte names ("M007.ROM"): header 35 bytes,
// so the module in a region takes content + 37 bytes.
constexpr std::uint32_t MODULE_OVERHEAD = 37;
// Builds a stored module named "M" plus the seed modulo 1000 in three digits, e.g. seed 7 gives
// "M007.ROM". Every such name is 8 characters, which is what keeps MODULE_OVERHEAD exact. The seed
// also drives the content, so two modules of equal size still differ byte for byte.
Bytes module_of(std::uint16_t type_id, std::size_t size, std::uint32_t seed) {
  char name[16];
  std::snprintf(name, sizeof name, "M%03u.ROM", static_cast<unsigned>(seed % 1000));
  return stored_module(name, type_id, testimg::pseudo_random(size, seed));
}
// A module that takes exactly `length` bytes in a region.
Bytes filling(std::uint16_t type_id, std::uint32_t length, std::uint32_t seed) {
  // The content size is length minus the 37 bytes of overhead. For example, filling(NET, 0x4000,
  // s) has 0x4000 - 37 = 16347 content bytes and fills a 0x4000-byte region exactly. A length
  // below 37 would wrap the unsigned subtraction.
  return module_of(type_id, length - MODULE_OVERHEAD, seed);
}
// The extra byte is the sum byte that placement writes right after each module file. For example,
// module_of(VGA, 700, 1) has length_of 737, which is 700 + 37.
std::uint32_t length_of(const Bytes& file) { return static_cast<std::uint32_t>(file.size() + 1); }

// The standard image with main regions [C0000, C0000 + size0) and [D0000, D0000 + size1).
ImageBuilder sized_regions(std::uint32_t size0, std::uint32_t size1) {
  // Rows 2 and 3 of image.regions are the main regions, so this sets their sizes while the rest of
  // the standard layout stays as it is. For example, sized_regions(length_of(vga), 0x1000) makes
  // row 2 exactly one module long.
  ImageBuilder b = testimg::standard_image();
  b.main_map(L::main_map_at, L::map_word, L::main0_start, L::main0_start + size0, L::main1_start,
             L::main1_start + size1);
  return b;
}

// Places modules one after the other from `at`.
void chain_into(ImageBuilder& b, std::uint32_t at, const std::vector<Bytes>& files) {
  // add_module returns the position just past the module and its sum byte, so each file starts
  // where the previous one ended, with no gap; this matches placed().
  for (const Bytes& f : files) at = b.add_module(at, f);
}

// The placed form of several module files, one after the other.
Bytes placed(const std::vector<Bytes>& files) {
  // This is the expected byte image of a chain: each file followed by its sum byte, back to back,
  // with no free-space filling.
  Bytes out;
  for (const Bytes& f : files) {
    const Bytes p = with_sum_byte(f);
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

// Fixture for insertion tests. The helpers compare whole regions, so any stray write into the free
// space after a chain fails the test.
class InsertTest : public containertest::ContainerTest {
 protected:
  // Writes `file` as the packed-module file and inserts it under `type_id`; returns stdout.
  std::string insert(const Bytes& file, std::uint16_t type_id) {
    // The file is written through dir and then opened by a relative name, so the fopen only finds
    // it when the fixture's directory is the working directory.
    dir.write("bios.rom", file);
    std::FILE* f = std::fopen("bios.rom", "rb");
    EXPECT_NE(f, nullptr);
    ::testing::internal::CaptureStdout();
    // Only this call runs while stdout is captured, so the returned text is exactly this
    // insertion's messages. Tests compare it byte for byte, including the space before the newline
    // in "BIOS Invalid \n".
    insert_module(f, type_id);
    std::fclose(f);
    return ::testing::internal::GetCapturedStdout();
  }
  // Reads [start, end) of the row from the global image table. Its result always reflects the
  // latest load, insertion, release or growth.
  static Bytes region(int row) { return window(image.regions[row].start, image.regions[row].end); }
  // This is the expected content of a row that holds exactly these files in this order, padded
  // with 0xFF to the row's length. For example, a 0x10000-byte row holding one 737-byte module
  // expects those 737 bytes followed by 64799 bytes of 0xFF.
  static Bytes region_size_of(int row, const std::vector<Bytes>& files) {
    return erased_to(placed(files), image.regions[row].end - image.regions[row].start);
  }
};

// Row 2 of the standard image is empty, so the first module lands at main0_start and nothing
// before or after it is touched.
TEST_F(InsertTest, AnEmptyRegionReceivesTheModuleAtItsStart) {
  load(testimg::standard_image());
  const Bytes vga = module_of(VGA, 700, 1);
  // A snapshot of the whole window, not just the region, so writes anywhere else are caught.
  const Bytes before = image.window.base;
  EXPECT_EQ(insert(vga, VGA), "");
  EXPECT_EQ(region(2), region_size_of(2, {vga}));
  // The sum byte sits directly after the file, at start + size. Its value is byte_sum of the file.
  EXPECT_EQ(image.window.base[L::main0_start + vga.size()], byte_sum(vga.data(), vga.size()));
  // Nothing outside the module changed.
  Bytes expect = before;
  // The module and its sum byte (size + 1 bytes) are copied from the result into the snapshot. Any
  // remaining difference means the insertion wrote outside the module, for instance into the free
  // space after it.
  std::copy(image.window.base.begin() + L::main0_start, image.window.base.begin() + L::main0_start + vga.size() + 1,
            expect.begin() + L::main0_start);
  EXPECT_EQ(image.window.base, expect);
}

// A file whose bytes sum to zero gets a sum byte of 0x00, with no special case.
TEST_F(InsertTest, TheSumByteOfAModuleSummingToAMultipleOf256IsZero) {
  load(testimg::standard_image());
  Bytes content = testimg::pseudo_random(50, 2);
  Bytes vga = stored_module("Z.ROM", VGA, content);
  // Adjust the last content byte until the whole file sums to 0 (CRC and header sum follow).
  for (int v = 0; v < 256 && byte_sum(vga.data(), vga.size()) != 0; ++v) {
    content.back() = static_cast<std::uint8_t>(v);
    vga = stored_module("Z.ROM", VGA, content);
  }
  // Guards the case where none of the 256 values reached a sum of 0. Without it, the rest of the
  // test would check something else.
  ASSERT_EQ(byte_sum(vga.data(), vga.size()), 0);
  EXPECT_EQ(insert(vga, VGA), "");
  EXPECT_EQ(image.window.base[L::main0_start + vga.size()], 0x00);
  EXPECT_EQ(region(2), region_size_of(2, {vga}));
}

// With a and b already in row 2, the new module goes right after b, where the free space begins.
// Row 3 stays fully erased.
TEST_F(InsertTest, AppendsAtTheFreeSpaceMarker) {
  const Bytes a = module_of(NET, 100, 3), b = module_of(NET1, 60, 4), vga = module_of(VGA, 300, 5);
  ImageBuilder img = testimg::standard_image();
  chain_into(img, L::main0_start, {a, b});
  load(img);
  EXPECT_EQ(insert(vga, VGA), "");
  EXPECT_EQ(region(2), region_size_of(2, {a, b, vga}));
  EXPECT_EQ(region(3), Bytes(L::main1_end - L::main1_start, 0xFF));
}

// Wherever the old module of the same type id sits, it is removed, the modules after it move down,
// and the new one is appended last.
TEST_F(InsertTest, AModuleOfTheSameTypeIdIsReplacedAndMovesLast) {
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
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The image is global state. Without a reset, one case's result would be the next case's
    // starting image.
    reset_all_state();
    ImageBuilder img = testimg::standard_image();
    chain_into(img, L::main0_start, c.before);
    load(img);
    EXPECT_EQ(insert(new_vga, VGA), "");
    EXPECT_EQ(region(2), region_size_of(2, c.after));
  }
}

// The region is sized to exactly one module, so after the first insertion no byte is left for a
// marker. Both modules have 500 content bytes and names of the same length, so length_of(vga2)
// equals length_of(vga). Once the old module is removed, the replacement fits exactly.
TEST_F(InsertTest, AModuleEndingExactlyAtTheRegionEndIsAccepted) {
  const Bytes vga = module_of(VGA, 500, 10), net = module_of(NET, 20, 11);
  load(sized_regions(length_of(vga), 0x1000));
  EXPECT_EQ(insert(vga, VGA), "");
  EXPECT_EQ(region(2), placed({vga}));
  // The full region has no free-space marker before its end: the next module goes on.
  EXPECT_EQ(insert(net, NET), "");
  EXPECT_EQ(region(2), placed({vga}));
  EXPECT_EQ(region(3), region_size_of(3, {net}));
  // And a replacement of the same size still fits.
  const Bytes vga2 = module_of(VGA, 500, 12);
  EXPECT_EQ(insert(vga2, VGA), "");
  EXPECT_EQ(region(2), placed({vga2}));
}

// old_vga and a take 137 bytes each, and 200 bytes are left free. Even after removing old_vga,
// only 337 bytes would be free, fewer than the 437 that new_vga needs. Row 2 therefore keeps the
// old module byte for byte, no message is printed, and row 3 takes the new one.
TEST_F(InsertTest, AReplacementThatDoesNotFitLeavesTheOldModuleAndGoesOn) {
  const Bytes old_vga = module_of(VGA, 100, 13), a = module_of(NET, 100, 14);
  const Bytes new_vga = module_of(VGA, 400, 15);
  ImageBuilder img = sized_regions(length_of(old_vga) + length_of(a) + 200, 0x1000);
  chain_into(img, L::main0_start, {old_vga, a});
  load(img);
  const Bytes row2 = region(2);
  EXPECT_EQ(insert(new_vga, VGA), "");
  EXPECT_EQ(region(2), row2);
  EXPECT_EQ(region(3), region_size_of(3, {new_vga}));
}

// Row 2 is empty and comes first, so it takes the module. The VGA already in row 3 is not removed,
// because replacement only happens within the row that takes the insertion.
TEST_F(InsertTest, AnEarlierRowWinsAndALaterRowsModuleOfTheKindStays) {
  const Bytes later = module_of(VGA, 80, 16), vga = module_of(VGA, 90, 17);
  ImageBuilder img = testimg::standard_image();
  chain_into(img, L::main1_start, {later});
  load(img);
  EXPECT_EQ(insert(vga, VGA), "");
  EXPECT_EQ(region(2), region_size_of(2, {vga}));
  EXPECT_EQ(region(3), region_size_of(3, {later}));
}

// target_group 1 makes insertion use rows 0 and 1 and leaves the main rows erased. big takes
// 0x3FFD bytes of the 0x4000 in row 0. That leaves 3 bytes, too few for epa's 137, so epa goes to
// row 1.
TEST_F(InsertTest, TheTargetGroupChoosesTheRows) {
  const Bytes big = filling(NET, 0x4000 - 3, 18), epa = module_of(EPA, 100, 19);
  load(testimg::standard_image());
  image.target_group = 1;
  // Boot-block region 0 is 0x4000 bytes: a module that does not fit goes to region 1.
  EXPECT_EQ(insert(big, NET), "");
  EXPECT_EQ(insert(epa, EPA), "");
  EXPECT_EQ(region(0), region_size_of(0, {big}));
  EXPECT_EQ(region(1), region_size_of(1, {epa}));
  EXPECT_EQ(region(2), Bytes(0x10000, 0xFF));
  EXPECT_EQ(region(3), Bytes(0x10000, 0xFF));
}

// Each case breaks row 2 in a different way. Insertion prints "BIOS Invalid " once for that row,
// leaves it byte-identical, and tries row 3.
TEST_F(InsertTest, BrokenChainsAreReportedAndTheNextRowIsTried) {
  const Bytes vga = module_of(VGA, 300, 20), a = module_of(NET, 50, 21);
  // A module of the same kind whose packed size claims more than the region holds.
  Bytes overlong = module_of(VGA, 40, 22);
  // The packed-size field now claims 0x20000, more than the whole region. A chain walk that
  // follows it ends past the region end.
  write_le(overlong.data() + HDR_PACKED_SIZE, 4, 0x20000);
  // A packed-module file whose packed size reads as the free-space marker.
  Bytes marker_size = vga;
  // The file's own packed-size field equals FREE_SPACE_MARKER. Its length is then read as the
  // marker wherever it is appended.
  write_le(marker_size.data() + HDR_PACKED_SIZE, 4, FREE_SPACE_MARKER);
  struct Case {
    const char* name;
    std::vector<Bytes> chain;
    Bytes garbage_after;   // bytes after the chain instead of free space
    Bytes file;
    bool region1_takes_it;
  };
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
    reset_all_state();
    ImageBuilder img = testimg::standard_image();
    chain_into(img, L::main0_start, c.chain);
    // The garbage is written exactly where the chain ends, in place of the free-space marker. An
    // empty garbage_after writes nothing.
    img.put(L::main0_start + static_cast<std::uint32_t>(placed(c.chain).size()), c.garbage_after);
    load(img);
    const Bytes row2 = region(2);
    const std::string out = insert(c.file, VGA);
    EXPECT_EQ(region(2), row2);
    if (c.region1_takes_it) {
      EXPECT_EQ(out, "BIOS Invalid \n");
      // Row 3 is empty in every case, so when row 2 is refused, the module lands at row 3's start.
      EXPECT_EQ(region(3), region_size_of(3, {c.file}));
    } else {
      EXPECT_EQ(out, "BIOS Invalid \nNo enough space for adding ROM.\n");
      EXPECT_EQ(region(3), Bytes(0x10000, 0xFF));
    }
  }
}

// Row 2 begins with zeros, which is neither a marker nor a module. Row 3 holds only 100 bytes
// against the 337 needed. Each row that fails prints its own message once, the not-enough-space
// message is printed once for the whole insertion, and the window is unchanged.
TEST_F(InsertTest, NoRowTakingTheModuleIsReportedOnce) {
  const Bytes vga = module_of(VGA, 300, 23);
  // Region 0 broken, region 1 too small.
  ImageBuilder img = sized_regions(0x1000, 100);
  img.put(L::main0_start, Bytes(16, 0x00));
  load(img);
  const Bytes before = image.window.base;
  EXPECT_EQ(insert(vga, VGA), "BIOS Invalid \nNo enough space for adding ROM.\n");
  EXPECT_EQ(image.window.base, before);
}

// The overlong module has type id NET, so nothing is being replaced. Unlike the replacing case
// above, walking past the region end here gives no message, and row 3 takes the module.
TEST_F(InsertTest, AChainThatRunsPastTheRegionEndIsRefusedSilently) {
  Bytes overlong = module_of(NET, 40, 24);
  write_le(overlong.data() + HDR_PACKED_SIZE, 4, 0xFFFFFF00u);  // far beyond the window
  const Bytes vga = module_of(VGA, 300, 25);
  ImageBuilder img = testimg::standard_image();
  chain_into(img, L::main0_start, {overlong});
  load(img);
  const Bytes row2 = region(2);
  EXPECT_EQ(insert(vga, VGA), "");
  EXPECT_EQ(region(2), row2);
  EXPECT_EQ(region(3), region_size_of(3, {vga}));
}

// Every malformed file is refused with only the not-enough-space message. Even the old VGA that a
// valid file would replace stays in place.
TEST_F(InsertTest, APackedModuleFileThatLiesAboutItsLengthIsNotPlaced) {
  const Bytes vga = module_of(VGA, 300, 26);
  struct Case {
    const char* name;
    Bytes file;
  };
  const Case cases[] = {
      {"shorter than its header claims", Bytes(vga.begin(), vga.end() - 10)},
      {"shorter than a header", Bytes(vga.begin(), vga.begin() + 5)},
      {"empty", {}},
      {"no module at all", Bytes(400, 0x00)},
  };
  ImageBuilder img = testimg::standard_image();
  const Bytes old_vga = module_of(VGA, 100, 27);
  chain_into(img, L::main0_start, {old_vga});
  load(img);
  const Bytes before = image.window.base;
  // No reset between cases: each case is expected to change nothing, so one snapshot serves all of
  // them.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(insert(c.file, VGA), "No enough space for adding ROM.\n");
    EXPECT_EQ(image.window.base, before);
  }
}

// close_gap(at, length, end) removes length bytes at at and moves everything after them down. Free
// space from the new chain end up to end is erased to 0xFF.
TEST_F(InsertTest, CloseGapMovesTheFollowingModulesDownAndErasesTheRest) {
  const Bytes a = module_of(NET, 100, 28), b = module_of(NET1, 60, 29), c = module_of(VGA, 70, 30);
  ImageBuilder img = testimg::standard_image();
  chain_into(img, L::main0_start, {a, b, c});
  // Eight zero bytes placed 40 bytes into the free space. The expected 0xFF padding shows that
  // close_gap erases them too, not just the bytes it moved.
  img.put(L::main0_start + static_cast<std::uint32_t>(placed({a, b, c}).size()) + 40, Bytes(8, 0x00));
  load(img);
  // b starts right after a, at main0_start + 137.
  const std::uint32_t at_b = L::main0_start + length_of(a);
  close_gap(at_b, length_of(b), L::main0_end);
  EXPECT_EQ(region(2), region_size_of(2, {a, c}));
  // The last module: its bytes become free space.
  close_gap(at_b, length_of(c), L::main0_end);
  EXPECT_EQ(region(2), region_size_of(2, {a}));
  // Arguments beyond the region change nothing.
  const Bytes before = image.window.base;
  // These three calls each reach beyond the region or the window: a length of 0x20000, a start
  // past end, and an end past WINDOW_SIZE. The window must stay byte-identical after all of them.
  close_gap(L::main0_start, 0x20000, L::main0_end);
  close_gap(L::main0_end + 1, 1, L::main0_end);
  close_gap(L::main0_start, 1, WINDOW_SIZE + 1);
  EXPECT_EQ(image.window.base, before);
}

// --- Packed-map regions ----------------------------------------------------------

// A 256 KiB image whose only region [C0000, C4000) comes from the packed map and begins
// at the image's first byte.
constexpr std::uint32_t PM_SIZE = 0x40000, PM_START = 0xC0000, PM_END = 0xC4000;
// The bytes below start are filled with p * 7 truncated to 8 bits, so any shift of them would
// show. With the defaults the region begins at the image's first byte and the loop writes nothing.
// The map stores start and end with the bits 0xFFF00000 set.
ImageBuilder packmap_image(std::uint32_t size = PM_SIZE, std::uint32_t start = PM_START,
                           std::uint32_t end = PM_END) {
  ImageBuilder b(size);
  for (std::uint32_t p = b.base(); p < start; ++p) b.at(p) = static_cast<std::uint8_t>(p * 7);
  b.pack_map(0x11, 0xFFF00000 | start, 0xFFF00000 | end);
  b.erase(start, end);
  return b;
}

class PackedMapTest : public InsertTest {
 protected:
  // This is the packed map's stored start value, read as 32-bit little-endian from its place in
  // the window. Growth must lower it by the same amount as the region start.
  static std::uint32_t start_field() { return window_le32(image.packmap_start_ref); }
};

TEST_F(PackedMapTest, ARegionTooSmallGrowsDownwardsByExactlyTheMissingBytes) {
  const Bytes filler = module_of(NET, 0x4000 - 300, 31), vga = module_of(VGA, 1000, 32);
  ImageBuilder img = packmap_image();
  chain_into(img, PM_START, {filler});
  load(img);
  ASSERT_TRUE(image.packmap_mode);
  const Bytes before = image.window.base;
  // h is the shortfall: (0x4000 - 263) + 1037 - 0x4000 = 774 bytes. The image, the region start
  // and the stored start all move by exactly that much, and the region end stays at PM_END.
  const std::uint32_t h = PM_START + length_of(filler) + length_of(vga) - PM_END;

  EXPECT_EQ(insert(vga, VGA), "");
  EXPECT_EQ(image.window.image_size, PM_SIZE + h);
  EXPECT_EQ(image.regions[2].start, PM_START - h);
  EXPECT_EQ(image.regions[2].end, PM_END);
  EXPECT_EQ(start_field(), (0xFFF00000 | PM_START) - h);
  EXPECT_EQ(window(PM_START - h, PM_END), placed({filler, vga}));
  // Below the moved region and above it, the window is as it was (the start field aside).
  EXPECT_EQ(window(0, PM_START - h), Bytes(before.begin(), before.begin() + PM_START - h));
  Bytes above = window(PM_END, WINDOW_SIZE);
  // In this image the packed map's start field is at 0xFFFF0. Restoring its old value there lets
  // the rest of the top of the window be compared against the snapshot.
  write_le(above.data() + (0xFFFF0 - PM_END), 4, 0xFFF00000 | PM_START);
  EXPECT_EQ(above, Bytes(before.begin() + PM_END, before.end()));

  // The rewritten file is h bytes longer, at its front: its first bytes are the moved
  // start of the region.  It loads again with that region.
  write_back_image();
  const Bytes file = dir.read("image.bin");
  ASSERT_EQ(file.size(), PM_SIZE + h);
  const Bytes moved = placed({filler, vga});
  EXPECT_EQ(Bytes(file.begin(), file.begin() + moved.size()), moved);
  ASSERT_EQ(load_image("image.bin"), 0);
  EXPECT_EQ(image.regions[2].start, PM_START - h);
}

// The filler fills the region completely, so growth is by the full 537 bytes of vga. The 16 erased
// bytes above PM_END stay 0xFF: nothing is written past the region end.
TEST_F(PackedMapTest, AFullRegionGrowsByTheWholeModuleWhenFreeSpaceFollowsIt) {
  const Bytes filler = filling(NET, 0x4000, 33), vga = module_of(VGA, 500, 34);
  ImageBuilder img = packmap_image();
  chain_into(img, PM_START, {filler});
  img.erase(PM_END, PM_END + 16);
  load(img);
  EXPECT_EQ(insert(vga, VGA), "");
  EXPECT_EQ(image.regions[2].start, PM_START - length_of(vga));
  EXPECT_EQ(window(PM_START - length_of(vga), PM_END), placed({filler, vga}));
  EXPECT_EQ(window(PM_END, PM_END + 16), Bytes(16, 0xFF));
}

// The old module is removed first, then growth is computed from what remains. Here 0x4000 - 1137 +
// 1537 - 0x4000 gives h = 400.
TEST_F(PackedMapTest, AReplacementGrowsAfterTheOldModuleIsRemoved) {
  const Bytes old_vga = module_of(VGA, 1000, 35), net = filling(NET, 0x4000 - length_of(old_vga) - 100, 36);
  const Bytes new_vga = module_of(VGA, 1500, 37);
  ImageBuilder img = packmap_image();
  chain_into(img, PM_START, {old_vga, net});
  load(img);
  const std::uint32_t h = length_of(net) + length_of(new_vga) - (PM_END - PM_START);
  EXPECT_EQ(insert(new_vga, VGA), "");
  EXPECT_EQ(image.regions[2].start, PM_START - h);
  EXPECT_EQ(window(PM_START - h, PM_END), placed({net, new_vga}));
}

// Each case must fail with only the not-enough-space message. Window bytes, image size and region
// start must all stay as they were, with no partial move or removal left behind.
TEST_F(PackedMapTest, GrowthThatWouldLeaveTheWindowOrBreakTheMapIsRefused) {
  const Bytes filler = module_of(NET, 0x4000 - 300, 38), vga = module_of(VGA, 1000, 39);
  Bytes far_module = module_of(EPA, 10, 40);
  write_le(far_module.data() + HDR_PACKED_SIZE, 4, 0x10000);  // next position past the window
  struct Case {
    const char* name;
    std::function<ImageBuilder()> build;
    std::function<void()> adjust;   // after loading
  };
  const Case cases[] = {
      {"image would exceed 1 MiB",
       [&] {
         // A 1 MiB image already fills the window, so any downward growth would take it past 1
         // MiB.
         ImageBuilder b = packmap_image(0x100000, 0x00000, 0x04000);
         chain_into(b, 0x00000, {filler});
         return b;
       },
       [] {}},
      {"start field would reach 0",
       [&] {
         ImageBuilder b = packmap_image();
         chain_into(b, PM_START, {filler});
         return b;
       },
       [&] {
         const std::uint32_t h = PM_START + length_of(filler) + length_of(vga) - PM_END;
         // The start field is set to exactly h after loading. Lowering it by h would then give 0.
         write_le(image.window.base.data() + image.packmap_start_ref, 4, h);
       }},
      {"walk past the window top",
       [&] {
         // The region runs up to 0xFFF00 and is completely filled. The module placed right after
         // it claims a packed size of 0x10000, so a walk onward goes past the window top at
         // 0x100000.
         ImageBuilder b = packmap_image(PM_SIZE, PM_START, 0xFFF00);
         chain_into(b, PM_START, {filling(NET, 0xFFF00 - PM_START, 41)});
         b.put(0xFFF00, with_sum_byte(far_module));
         return b;
       },
       [] {}},
      {"region does not begin at the image's first byte",
       [&] {
         // The image begins at 0xC0000 but the region begins at 0xF8000. Growing down would run
         // into the p * 7 bytes that lie below it.
         ImageBuilder b = packmap_image(PM_SIZE, 0xF8000, 0xFC000);
         chain_into(b, 0xF8000, {filler});
         return b;
       },
       [] {}},
      {"chain runs past the region end",
       [&] {
         ImageBuilder b = packmap_image();
         // The filler runs 100 bytes past PM_END. The erased bytes after it do not make the chain
         // acceptable.
         chain_into(b, PM_START, {filling(NET, 0x4000 + 100, 42)});
         b.erase(PM_END + 100, PM_END + 200);
         return b;
       },
       [] {}},
      {"replacement that would exceed 1 MiB keeps the old module",
       [&] {
         // In a 1 MiB image, replacing the 137-byte VGA would leave 337 bytes against 1037 needed.
         // Since the image cannot grow, the old module must survive the refusal.
         ImageBuilder b = packmap_image(0x100000, 0x00000, 0x04000);
         const Bytes old_vga = module_of(VGA, 100, 43);
         chain_into(b, 0x00000, {old_vga, filling(NET, 0x4000 - length_of(old_vga) - 200, 46)});
         return b;
       },
       [] {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_all_state();
    load(c.build());
    c.adjust();
    ASSERT_TRUE(image.packmap_mode);
    const Bytes before = image.window.base;
    const std::uint32_t size = image.window.image_size, start = image.regions[2].start;
    EXPECT_EQ(insert(vga, VGA), "No enough space for adding ROM.\n");
    EXPECT_EQ(image.window.base, before);
    EXPECT_EQ(image.window.image_size, size);
    EXPECT_EQ(image.regions[2].start, start);
  }
}

// Boot-block row 0 lies at window 0xF0000 to 0xF0100 and has 3 bytes free. Even in a packed-map
// image this row does not grow, so epa is refused and the row keeps its start.
TEST_F(PackedMapTest, BootBlockRegionsOfAPackedMapImageDoNotGrow) {
  const Bytes filler = filling(NET, 0x100 - 3, 44), epa = module_of(EPA, 100, 45);
  ImageBuilder img = packmap_image();
  img.boot_map(L::boot_map_at, 0, 0xFFFF0000, 0xFFFF0100, 0, 0);
  img.erase(0xF0000, 0xF0100);
  chain_into(img, 0xF0000, {filler});
  load(img);
  ASSERT_TRUE(image.packmap_mode);
  image.target_group = 1;
  const Bytes before = image.window.base;
  EXPECT_EQ(insert(epa, EPA), "No enough space for adding ROM.\n");
  EXPECT_EQ(image.window.base, before);
  EXPECT_EQ(image.regions[0].start, 0xF0000u);
}

// --- Release ---------------------------------------------------------------------

class ReleaseTest : public InsertTest {};

// Each release removes only the first EPA in each main row: epa1 from row 2 and epa3 from row 3.
// Boot row 0 is not part of the default group. A result of 0 means something was removed, and 1
// means nothing of the kind was left.
TEST_F(ReleaseTest, RemovesTheFirstModuleOfTheKindInEveryRowOfTheGroup) {
  const Bytes a = module_of(NET, 100, 50), epa1 = module_of(EPA, 200, 51), b = module_of(NET1, 50, 52);
  const Bytes epa2 = module_of(EPA, 70, 53), epa3 = module_of(EPA, 30, 54), boot_epa = module_of(EPA, 20, 55);
  ImageBuilder img = testimg::standard_image();
  chain_into(img, L::main0_start, {a, epa1, b, epa2});
  chain_into(img, L::main1_start, {epa3});
  chain_into(img, L::boot0_start, {boot_epa});
  load(img);
  EXPECT_EQ(release_module(EPA), 0);
  EXPECT_EQ(region(2), region_size_of(2, {a, b, epa2}));
  EXPECT_EQ(region(3), Bytes(0x10000, 0xFF));
  EXPECT_EQ(region(0), region_size_of(0, {boot_epa}));
  // The second of the kind goes with a second release; then none is left.
  EXPECT_EQ(release_module(EPA), 0);
  EXPECT_EQ(region(2), region_size_of(2, {a, b}));
  EXPECT_EQ(release_module(EPA), 1);
  EXPECT_EQ(region(2), region_size_of(2, {a, b}));
  // release_from_region addresses row 0 directly, whatever the target group.
  EXPECT_EQ(release_from_region(0, EPA), 0);
  EXPECT_EQ(region(0), Bytes(0x4000, 0xFF));
}

// In every case row 2 is left byte-identical, with no output. The result is still 0 because epa2
// in row 3 is removed, which the all-0xFF row 3 shows.
TEST_F(ReleaseTest, BrokenChainsAreLeftAloneSilently) {
  const Bytes a = module_of(NET, 100, 56), epa = module_of(EPA, 200, 57), epa2 = module_of(EPA, 90, 58);
  Bytes overlong = module_of(NET1, 10, 59);
  // This claims a packed size of 0x10000, so the walk runs past the region end.
  write_le(overlong.data() + HDR_PACKED_SIZE, 4, 0x10000);
  struct Case {
    const char* name;
    std::vector<Bytes> chain;
    Bytes garbage_after;
  };
  const Case cases[] = {
      {"garbage before the module", {a}, Bytes(16, 0x00)},
      {"a module running past the region before it", {overlong}, {}},
      {"garbage after the module", {a, epa}, Bytes(16, 0x00)},
      {"a module running past the region after it", {epa, overlong}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_all_state();
    ImageBuilder img = testimg::standard_image();
    chain_into(img, L::main0_start, c.chain);
    img.put(L::main0_start + static_cast<std::uint32_t>(placed(c.chain).size()), c.garbage_after);
    chain_into(img, L::main1_start, {epa2});
    load(img);
    const Bytes row2 = region(2);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(release_module(EPA), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(region(2), row2);
    EXPECT_EQ(region(3), Bytes(0x10000, 0xFF));
  }
}

// --- Extraction ------------------------------------------------------------------

class ExtractTest : public InsertTest {
 protected:
  // Runs extract_module; returns its result and captures stdout and stderr.
  int extract(std::uint16_t type_id, const std::string& output) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    // Both streams are captured around the call and kept in out and err, so tests can check the
    // messages after the result.
    const int result = extract_module(type_id, output);
    out = ::testing::internal::GetCapturedStdout();
    err = ::testing::internal::GetCapturedStderr();
    return result;
  }
  std::string out, err;
};

// ONE.BIN in row 2 comes before TWO.BIN in row 3 in table order. Its original content is written
// over the existing one.out, and the window stays unchanged. The directory afterwards holds only
// image.bin and the output, so no working file is left behind.
TEST_F(ExtractTest, WritesTheOriginalBytesOfTheFirstModuleInTableOrder) {
  const Bytes data1 = testimg::pseudo_random(9000, 60), data2 = testimg::pseudo_random(300, 61);
  ImageBuilder img = testimg::standard_image();
  chain_into(img, L::main0_start, {module_of(NET, 100, 62), stored_module("ONE.BIN", VGA, data1)});
  chain_into(img, L::main1_start, {stored_module("TWO.BIN", VGA, data2)});
  chain_into(img, L::boot0_start, {stored_module("BOOT.BIN", VGA, Bytes(10, 1))});
  load(img);
  dir.write_text("one.out", "an older file");
  const Bytes before = image.window.base;
  EXPECT_EQ(extract(VGA, "one.out"), 0);
  EXPECT_EQ(out + err, "");
  EXPECT_EQ(dir.read("one.out"), data1);
  EXPECT_EQ(image.window.base, before);
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"image.bin", "one.out"}));

  // With target group 1, only the boot-block rows are searched, which finds BOOT.BIN.
  image.target_group = 1;
  EXPECT_EQ(extract(VGA, "boot.out"), 0);
  EXPECT_EQ(dir.read("boot.out"), Bytes(10, 1));
}

// A result of 1 with no message and no file, even though row 3 begins with a broken chain.
TEST_F(ExtractTest, NothingOfTheKindGivesOneAndNoFile) {
  const Bytes a = module_of(NET, 100, 63);
  ImageBuilder img = testimg::standard_image();
  chain_into(img, L::main0_start, {a});
  img.put(L::main1_start, Bytes(16, 0x00));  // broken chain: passed over silently
  load(img);
  EXPECT_EQ(extract(VGA, "x.out"), 1);
  EXPECT_EQ(out + err, "");
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"image.bin"});
}

// An output path in a missing directory gives 1 and leaves no file.
TEST_F(ExtractTest, AnOutputNameThatCannotBeGivenCountsAsNotFound) {
  ImageBuilder img = testimg::standard_image();
  chain_into(img, L::main0_start, {stored_module("ONE.BIN", VGA, Bytes(50, 7))});
  load(img);
  EXPECT_EQ(extract(VGA, "nodir/x.bin"), 1);
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"image.bin"});
  // A directory standing where "original.tmp" is to be written is not taken for output.
  ASSERT_TRUE(std::filesystem::create_directory(dir.file("original.tmp")));
  dir.write_text("original.tmp/keep", "x");
  EXPECT_EQ(extract(VGA, "x.bin"), 1);
  EXPECT_FALSE(dir.exists("x.bin"));
  EXPECT_FALSE(dir.exists("FILE_BUF.BIN"));
}

// An unknown method byte, '7', is reported with its decimal value 55, and an empty file is
// written. A CRC mismatch is reported by module name while the content is still written. Both
// calls return 0.
TEST_F(ExtractTest, UnknownMethodsAndCrcErrorsStillExtract) {
  const Bytes data = testimg::pseudo_random(100, 64);
  ImageBuilder img = testimg::standard_image();
  chain_into(img, L::main0_start,
             {testimg::module_file("ODD.BIN", VGA, data, 100, testimg::crc16(data), '7'),
              testimg::module_file("BAD.BIN", NET, data, 100, testimg::crc16(data) ^ 1, '0')});
  load(img);
  EXPECT_EQ(extract(VGA, "odd.out"), 0);
  EXPECT_EQ(err, "Unknown method: 55\n");
  EXPECT_EQ(dir.read("odd.out"), Bytes{});
  EXPECT_EQ(extract(NET, "bad.out"), 0);
  EXPECT_EQ(err, "CRC error in BAD.BIN\n");
  EXPECT_EQ(dir.read("bad.out"), data);
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"bad.out", "image.bin", "odd.out"}));
}

// --- Foreign modules, damaged regions, short tails ----------------------------------

// A module of another method ("-lz5-"): its length is sound, its method not ours.
Bytes foreign_module(std::uint16_t type_id, std::size_t size, std::uint32_t seed) {
  Bytes m = module_of(type_id, size, seed);
  // The method bytes are overwritten and the header sum is recomputed over the header length
  // stored at HDR_SIZE. The header therefore stays valid in everything except its method. A wrong
  // header sum would end an extraction instead, as the last test shows.
  std::copy_n("-lz5-", 5, m.begin() + HDR_METHOD);
  m[HDR_SUM] = header_sum(m.data(), m[HDR_SIZE]);
  return m;
}

class ChainTest : public InsertTest {
 protected:
  // The window bytes of every row, to compare after an operation.
  static std::vector<Bytes> rows() {
    std::vector<Bytes> out;
    for (int row = 0; row < REGION_COUNT; ++row) out.push_back(region_in_use(row) ? region(row) : Bytes{});
    return out;
  }
};

// Release and replacement move the modules after the removed one as their lengths
// lead, whatever their method bytes; a length that would carry the chain past the
// region end moves nothing (release: not found; replacement: "BIOS Invalid").  A module
// running past its region, and anything after a position that is not ours, is neither
// released nor extracted.
TEST_F(ChainTest, ModulesAfterTheRemovedOneMoveWhateverTheirMethod) {
  const Bytes a = module_of(NET, 100, 70), b = module_of(NET1, 60, 71);
  const Bytes lz5 = foreign_module(0x4015, 80, 72), old_vga = module_of(VGA, 90, 73);
  const Bytes new_vga = module_of(VGA, 120, 74);
  Bytes lz5_overlong = foreign_module(0x4015, 10, 75);
  write_le(lz5_overlong.data() + HDR_PACKED_SIZE, 4, 0x10000);  // past the region end
  Bytes vga_overlong = module_of(VGA, 10, 76);
  write_le(vga_overlong.data() + HDR_PACKED_SIZE, 4, 0x10000);
  struct Case {
    const char* name;
    std::vector<Bytes> chain;
    // Release of VGA: the row afterwards (empty: unchanged), and its result.
    std::vector<Bytes> released;
    int release_result;
    // Insertion of new_vga: the row afterwards (empty: unchanged), stdout.
    std::vector<Bytes> inserted;
    std::string insert_out;
  };
  // Each case gives the expected row after releasing VGA and after inserting new_vga. An empty
  // vector means the row must be unchanged. In the last three cases a length past the region, or a
  // position that is not a module before the VGA, stops both operations.
  const Case cases[] = {
      {"a foreign module after it", {a, old_vga, lz5, b}, {a, lz5, b}, 0, {a, lz5, b, new_vga}, ""},
      {"a foreign module last", {old_vga, lz5}, {lz5}, 0, {lz5, new_vga}, ""},
      {"a foreign length past the region after it", {a, old_vga, lz5_overlong}, {}, 1, {}, "BIOS Invalid \n"},
      {"a foreign module before it", {lz5, old_vga}, {}, 1, {}, "BIOS Invalid \n"},
      {"the module runs past its region", {a, vga_overlong}, {}, 1, {}, "BIOS Invalid \n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case is run twice from a fresh image: once as a release and once as an insertion.
    for (bool release : {true, false}) {
      reset_all_state();
      ImageBuilder img = testimg::standard_image();
      chain_into(img, L::main0_start, c.chain);
      load(img);
      const Bytes row2 = region(2);
      if (release) {
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(release_module(VGA), c.release_result);
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(region(2), c.released.empty() ? row2 : region_size_of(2, c.released));
        continue;
      }
      EXPECT_EQ(insert(new_vga, VGA), c.insert_out);
      if (c.inserted.empty()) {
        EXPECT_EQ(region(2), row2);
        // When row 2 refuses, row 3, which is empty in the standard image, takes the new module.
        EXPECT_EQ(region(3), region_size_of(3, {new_vga}));  // the next row takes it
      } else {
        EXPECT_EQ(region(2), region_size_of(2, c.inserted));
        EXPECT_EQ(region(3), Bytes(0x10000, 0xFF));
      }
    }
  }
  // Nothing is extracted from a module that runs past its region.
  reset_all_state();
  ImageBuilder img = testimg::standard_image();
  chain_into(img, L::main0_start, {a, vga_overlong});
  load(img);
  // vga_overlong is of the kind asked for, but it runs past its region, so extraction finds
  // nothing and creates no file.
  EXPECT_EQ(extract_module(VGA, "x.out"), 1);
  EXPECT_FALSE(dir.exists("x.out"));
}

// A region in use is damaged when it reaches outside the image's bytes, or overlaps an
// area-map record or another region in use.
TEST_F(ChainTest, DamagedRegionsAreThoseOutsideTheImageOrOverlappingMapsOrRegions) {
  struct Case {
    const char* name;
    std::function<ImageBuilder()> build;
    std::vector<bool> damaged;  // rows 0 to 3
  };
  // Builds a standard image whose main map holds the given regions. A region of 0, 0 is empty.
  auto standard_with = [](std::uint32_t m0s, std::uint32_t m0e, std::uint32_t m1s, std::uint32_t m1e) {
    return [=] {
      ImageBuilder b = testimg::standard_image();
      b.main_map(L::main_map_at, L::map_word, m0s, m0e, m1s, m1e);
      return b;
    };
  };
  // The boundary cases fix the record sizes: the boot-block map spans 36 bytes, the marker 28, and
  // the main map 32. Starting one byte earlier, or ending one byte later, makes row 2 damaged.
  // Empty regions never count as overlapping.
  const Case cases[] = {
      {"the standard layout", [] { return testimg::standard_image(); }, {false, false, false, false}},
      {"main region 0 ending past the maps", standard_with(0xC0000, 0xE8000, 0, 0), {false, false, true, false}},
      {"between the boot-block map and the marker", standard_with(L::boot_map_at + 36, L::marker_at, 0, 0),
       {false, false, false, false}},
      {"covering the boot-block map's last byte", standard_with(L::boot_map_at + 35, L::marker_at, 0, 0),
       {false, false, true, false}},
      {"covering the marker's last byte", standard_with(L::marker_at + 27, 0xE3020, 0, 0),
       {false, false, true, false}},
      {"starting right after the main map", standard_with(L::main_map_at + 32, 0xE4000, 0, 0),
       {false, false, false, false}},
      {"covering the boot-block map", standard_with(0xE2000, 0xE2800, 0, 0), {false, false, true, false}},
      {"main regions overlapping each other", standard_with(0xC0000, 0xD0001, 0xD0000, 0xE0000),
       {false, false, true, true}},
      {"a main region overlapping a boot-block region", standard_with(0xC0000, 0xD0000, 0xF3000, 0xF3800),
       {true, false, false, true}},
      {"an empty region overlaps nothing", standard_with(0xC0000, 0xD0000, 0xC8000, 0xC8000),
       {false, false, false, false}},
      {"reaching below the image",
       [] {
         // This is a 0x20000-byte image whose boot region 0 starts at 0xDF000, below the image's
         // bytes.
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
         // An end of 0xFFFE1 covers the packed map's first byte, while 0xFFFE0 ends right before
         // it, as the next case shows.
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
    reset_all_state();
    load(c.build());
    for (int row = 0; row < REGION_COUNT; ++row) EXPECT_EQ(region_damaged(row), c.damaged[row]) << row;
  }
}

// A damaged region is never changed: insertion says "BIOS Invalid" for it and tries the
// next row, release passes it over as not found; extraction reads it as before.
TEST_F(ChainTest, DamagedRegionsAreNeverChangedButStillExtractedFrom) {
  // Row 2 reaches past the marker and the main map, so it is damaged. Row 3 is moved to a sound,
  // erased range.
  const Bytes net = stored_module("NET.ROM", NET, testimg::pseudo_random(200, 80));
  const Bytes vga = module_of(VGA, 300, 81);
  // Main region 0 recorded as ending past the marker and the main map; region 1 sound.
  ImageBuilder img = testimg::standard_image();
  img.main_map(L::main_map_at, L::map_word, L::main0_start, 0xE8000, 0xEF000, 0xF0000);
  img.erase(L::main0_start, L::marker_at);
  img.erase(0xEF000, 0xF0000);
  chain_into(img, L::main0_start, {net});
  load(img);
  ASSERT_TRUE(region_damaged(2));
  ASSERT_FALSE(region_damaged(3));
  const Bytes before = image.window.base;

  ::testing::internal::CaptureStdout();
  // Release treats the damaged row as holding nothing: it returns 1, prints nothing and changes
  // nothing.
  EXPECT_EQ(release_module(NET), 1);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(image.window.base, before);

  // Extraction still reads the damaged row.
  EXPECT_EQ(extract_module(NET, "net.out"), 0);
  EXPECT_EQ(dir.read("net.out"), testimg::pseudo_random(200, 80));

  // Insertion reports the damaged row once and places the module in row 3. The snapshot comparison
  // up to 0xEF000 shows that row 2 and everything below row 3 are untouched.
  EXPECT_EQ(insert(vga, VGA), "BIOS Invalid \n");
  EXPECT_EQ(window(0, 0xEF000), Bytes(before.begin(), before.begin() + 0xEF000));
  EXPECT_EQ(region(3), region_size_of(3, {vga}));
}

// A chain ending fewer than 11 bytes before its region's end has no room for a marker:
// insertion takes nothing there, silently, and reads nothing past the region's end for
// one.  The packed-map region grows from an erased tail; one that is not erased is
// damage.
TEST_F(ChainTest, ATailTooShortForAMarkerTakesNothingUnlessTheRegionGrows) {
  const Bytes vga = module_of(VGA, 300, 90);
  // With 1, 6 or 10 bytes left, there is no room for the 11-byte marker. The zeros written just
  // past the region check that no marker is looked for beyond the end.
  for (std::uint32_t tail : {1u, 6u, 10u}) {
    SCOPED_TRACE(tail);
    const Bytes filler = filling(NET, 0x1000 - tail, 91);
    reset_all_state();
    ImageBuilder img = sized_regions(0x1000, 0x1000);
    chain_into(img, L::main0_start, {filler});
    img.put(L::main0_start + 0x1000, Bytes(16, 0x00));  // past the region: not a marker
    load(img);
    const Bytes row2 = region(2);
    EXPECT_EQ(insert(vga, VGA), "");
    EXPECT_EQ(region(2), row2);
    EXPECT_EQ(region(3), region_size_of(3, {vga}));
  }
  struct Grow {
    std::uint32_t tail;
    std::uint8_t fill;
    std::string out;
  } grows[] = {{5, 0xFF, ""}, {10, 0xFF, ""}, {5, 0x00, "BIOS Invalid \nNo enough space for adding ROM.\n"}};
  for (const Grow& g : grows) {
    SCOPED_TRACE(std::to_string(g.tail) + " bytes of " + std::to_string(g.fill));
    const Bytes filler = filling(NET, PM_END - PM_START - g.tail, 92);
    reset_all_state();
    ImageBuilder img = packmap_image();
    chain_into(img, PM_START, {filler});
    for (std::uint32_t p = PM_END - g.tail; p < PM_END; ++p) img.at(p) = g.fill;
    img.put(PM_END, Bytes(16, 0x00));  // past the region: what a marker read there finds
    load(img);
    const Bytes before = image.window.base;
    EXPECT_EQ(insert(vga, VGA), g.out);
    if (!g.out.empty()) {
      EXPECT_EQ(image.window.base, before);
      continue;
    }
    // The erased tail counts toward the room needed, so growth is the module length minus the
    // tail.
    const std::uint32_t h = length_of(vga) - g.tail;
    EXPECT_EQ(image.regions[2].start, PM_START - h);
    EXPECT_EQ(window(PM_START - h, PM_END), placed({filler, vga}));
  }
}

// --- Process-ending paths --------------------------------------------------------

class CommonDeathTest : public InsertTest {};

// Rows 4, -1 and 1000 lie outside the four-row table. Each of the three per-row functions exits
// with code 255 and one "internal error" line naming the source file. Inside the child, stdout is
// sent to stderr so that EXPECT_EXIT, which matches stderr, sees that line.
TEST_F(CommonDeathTest, ARowBeyondTheTableIsAnInternalError) {
  load(testimg::standard_image());
  for (int row : {4, -1, 1000}) {
    SCOPED_TRACE(row);
    EXPECT_EXIT(
        {
          containertest::stdout_to_stderr();
          insert_into_region(row, stdin, VGA);
        },
        ::testing::ExitedWithCode(255), "^internal error image/common.cpp 274\n$");
    EXPECT_EXIT(
        {
          containertest::stdout_to_stderr();
          release_from_region(row, VGA);
        },
        ::testing::ExitedWithCode(255), "^internal error image/common.cpp 541\n$");
    EXPECT_EXIT(
        {
          containertest::stdout_to_stderr();
          extract_from_region(row, VGA, "x.out");
        },
        ::testing::ExitedWithCode(255), "^internal error image/common.cpp 462\n$");
  }
}

// A header-sum mismatch ends the process with code 1 and one message. A CRC mismatch, by contrast,
// still extracts.
TEST_F(CommonDeathTest, AWrongHeaderSumEndsTheExtraction) {
  Bytes bad = stored_module("ONE.BIN", VGA, Bytes(50, 7));
  bad[HDR_SUM] ^= 1;
  ImageBuilder img = testimg::standard_image();
  chain_into(img, L::main0_start, {bad});
  load(img);
  EXPECT_EXIT(
      {
        containertest::stdout_to_stderr();
        extract_module(VGA, "x.out");
      },
      ::testing::ExitedWithCode(1), "^Header sum error\n$");
}

}  // namespace
