// Loading and identifying images: the three map searches, their bounds and flags, the
// region table, the window the image sits in, the load refusals, and the chain cursor's
// steps at the edges of its bound and of the window.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "optmix/image.hpp"
#include "tests/image/image_support.hpp"
#include "tools/support/image_builder.hpp"

namespace {

using namespace optmix;
using imagetest::Bytes;
using imagetest::ImageBuilder;
using imagetest::L;

// One region's expected start and end offsets in the window.
struct Bounds {
  std::uint32_t start, end;
};

// One load scenario. rows, boot_only and packed_map are checked only when status is loaded.
struct MapCase {
  const char* name;
  std::function<ImageBuilder()> build;
  LoadStatus status;
  Bounds rows[4];  // expected region bounds when loaded
  bool boot_only = false;
  bool packed_map = false;
};

// A builder of size bytes. The all-zero case below shows these bytes read as zeros.
ImageBuilder blank(std::uint32_t size = 0x100000) { return ImageBuilder(size); }

// A standard boot map, a marker written only when marker_at is non-zero, and a main map whose
// region 0 bounds are s0 and e0. Region 1 always has the standard bounds.
ImageBuilder with_main_map(std::uint32_t marker_at, std::uint32_t map_at, std::uint32_t s0, std::uint32_t e0) {
  ImageBuilder b = blank();
  b.boot_map(L::boot_map_at, 0, L::boot0_start, L::boot0_end, L::boot1_start, L::boot1_end);
  if (marker_at) b.marker(marker_at);
  b.main_map(map_at, 7, s0, e0, L::main1_start, L::main1_end);
  return b;
}

// Expected bounds equal to the standard layout's constants. NONE is an unused row.
const Bounds BOOT0{L::boot0_start, L::boot0_end}, BOOT1{L::boot1_start, L::boot1_end};
const Bounds MAIN0{L::main0_start, L::main0_end}, MAIN1{L::main1_start, L::main1_end};
const Bounds NONE{0, 0};

const MapCase MAP_CASES[] = {
    {"standard layout", [] { return testimg::standard_image(); }, LoadStatus::loaded, {BOOT0, BOOT1, MAIN0, MAIN1}},
    {"boot map at the first candidate, main map right after the marker",
     [] { return with_main_map(0xE0000, 0xE0020, L::main0_start, L::main0_end); },
     LoadStatus::loaded,
     {BOOT0, BOOT1, MAIN0, MAIN1}},
    {"boot map 16 bytes below the first candidate is not found",
     [] {
       ImageBuilder b = blank();
       // 0xE2700 lies 16 bytes below 0xE2710, the candidate the next cases measure from.
       b.boot_map(0xE2700, 0x10000, L::boot0_start, L::boot0_end, 0, 0);
       return b;
     },
     LoadStatus::unknown_maps,
     {}},
    {"boot map off the 16-byte grid is not found",
     [] {
       ImageBuilder b = blank();
       b.boot_map(0xE2718, 0x10000, L::boot0_start, L::boot0_end, 0, 0);
       return b;
     },
     LoadStatus::unknown_maps,
     {}},
    {"boot-only flag identifies the image alone",
     [] {
       ImageBuilder b = blank();
       // The second argument 0x10000 sets the flag that lets the boot map identify the image
       // alone. The main rows then stay NONE.
       b.boot_map(0xE2710 + 0x100, 0x10000, L::boot0_start, L::boot0_end, L::boot1_start, L::boot1_end);
       return b;
     },
     LoadStatus::loaded,
     {BOOT0, BOOT1, NONE, NONE},
     true},
    {"boot map without the flag and no main map fails",
     [] {
       ImageBuilder b = blank();
       // 0xFFFEFFFF sets every bit but 0x10000, so the other bits in this field do not count as
       // the flag.
       b.boot_map(L::boot_map_at, 0xFFFEFFFF, L::boot0_start, L::boot0_end, 0, 0);
       return b;
     },
     LoadStatus::unknown_maps,
     {}},
    {"main map before the marker is not found",
     [] { return with_main_map(0xE4000, 0xE3000, L::main0_start, L::main0_end); },
     LoadStatus::unknown_maps,
     {}},
    {"main map without a marker is not found, the packed map is used",
     [] {
       // marker_at 0 writes no marker, so the main map is skipped. The packed map's 32-bit bounds
       // then give region 2 their low 20 bits, 0xFA000 to 0xFE000.
       ImageBuilder b = with_main_map(0, 0xE3000, L::main0_start, L::main0_end);
       b.pack_map(9, 0xFFFFA000, 0xFFFFE000);
       return b;
     },
     LoadStatus::loaded,
     {BOOT0, BOOT1, {0xFA000, 0xFE000}, NONE},
     false,
     true},
    {"main map with start 0 and an end fails without trying the packed map",
     [] {
       // A main map that is found but has a 0 start ends the search. The valid packed map after it
       // is not tried.
       ImageBuilder b = with_main_map(L::marker_at, L::main_map_at, 0, L::main0_end);
       b.pack_map(9, 0xFA000, 0xFE000);
       return b;
     },
     LoadStatus::unknown_maps,
     {}},
    {"main map with a start and end 0 fails",
     [] { return with_main_map(L::marker_at, L::main_map_at, L::main0_start, 0); },
     LoadStatus::unknown_maps,
     {}},
    {"full 32-bit addresses keep their low 20 bits",
     [] { return with_main_map(L::marker_at, L::main_map_at, 0xFFFC0000, 0xFFFD0000); },
     LoadStatus::loaded,
     {BOOT0, BOOT1, MAIN0, MAIN1}},
    {"packed map with an end of 0 fails",
     [] {
       ImageBuilder b = blank();
       b.pack_map(9, 0xFA000, 0);
       return b;
     },
     LoadStatus::unknown_maps,
     {}},
    {"a boot map whose record would pass the window top is not read",
     [] {
       ImageBuilder b = blank();
       b.put_text(0xFFFF0, "VELK_BROMMAP");
       // The text at 0xFFF0 leaves 16 bytes to the window top. The value at 0xFFFFC sits within
       // them, so the whole record cannot be read.
       b.put_le32(0xFFFFC, 0x10000);
       return b;
     },
     LoadStatus::unknown_maps,
     {}},
    {"a main map in the last 32 bytes is not read",
     [] {
       ImageBuilder b = blank();
       // The marker is present, but the main map's text lies in the window's last 16 bytes.
       b.marker(0xFFF00);
       b.put_text(0xFFFF0, "VELK_NROMMAP");
       return b;
     },
     LoadStatus::unknown_maps,
     {}},
    {"a short image: the searches read zeros below it",
     [] {
       // A 0x10000-byte image sits at window offset 0xF0000. The searches find only zeros below
       // that and still find the packed map.
       ImageBuilder b(0x10000);
       b.pack_map(1, 0xF8000, 0xFC000);
       return b;
     },
     LoadStatus::loaded,
     {NONE, NONE, {0xF8000, 0xFC000}, NONE},
     false,
     true},
    {"an all-zero image is not identified", [] { return blank(); }, LoadStatus::unknown_maps, {}},
    {"an empty image never holds the maps", [] { return blank(0); }, LoadStatus::unknown_maps, {}},
};

TEST(ImageLoad, AreaMapsIdentifyTheImage) {
  for (const MapCase& c : MAP_CASES) {
    SCOPED_TRACE(c.name);
    const ImageBuilder b = c.build();
    Image image;
    ASSERT_EQ(Image::load(b.bytes, image), c.status);
    if (c.status != LoadStatus::loaded) continue;
    for (int row = 0; row < 4; ++row) {
      SCOPED_TRACE(row);
      EXPECT_EQ(image.regions()[row].start, c.rows[row].start);
      EXPECT_EQ(image.regions()[row].end, c.rows[row].end);
    }
    EXPECT_EQ(image.maps().boot_only, c.boot_only);
    EXPECT_EQ(image.maps().packed_map, c.packed_map);
    // The start field's offset is recorded only for a packed map, and it is 0xFFFF0.
    EXPECT_EQ(image.maps().packed_map_start_field, c.packed_map ? 0xFFFF0u : 0u);
    EXPECT_EQ(image.default_group(), c.boot_only ? RegionGroup::boot : RegionGroup::main);
    EXPECT_EQ(image.file_bytes().size(), b.bytes.size());
    // The loaded file bytes are the input, unchanged.
    EXPECT_TRUE(std::equal(b.bytes.begin(), b.bytes.end(), image.file_bytes().begin()));
  }
}

TEST(ImageLoad, TheMapsFoundAreRecorded) {
  Image image = imagetest::loaded(testimg::standard_image());
  EXPECT_EQ(image.maps().boot_map_at, L::boot_map_at);
  EXPECT_EQ(image.maps().marker_at, L::marker_at);
  EXPECT_EQ(image.maps().main_map_at, L::main_map_at);
  EXPECT_FALSE(image.maps().packed_map);

  ImageBuilder packed(0x40000);
  packed.pack_map(1, 0xF8000, 0xFC000);
  image = imagetest::loaded(packed);
  // A packed-map-only image records no boot map, marker or main map, and each of their positions
  // reads 0.
  EXPECT_EQ(image.maps().boot_map_at, 0u);
  EXPECT_EQ(image.maps().marker_at, 0u);
  EXPECT_EQ(image.maps().main_map_at, 0u);
  EXPECT_TRUE(image.maps().packed_map);
}

TEST(ImageLoad, RegionTableNamesAndGroups) {
  ImageBuilder b = testimg::standard_image();
  // The flags value 0xFEDCBA98 does not change the region bounds or the group a row belongs to.
  b.main_map(L::main_map_at, 0xFEDCBA98, 0xFFFC0000, 0xFFFD0000, L::main1_start, L::main1_end);
  const Image image = imagetest::loaded(b);
  const char* names[] = {"BootBlock option rom region 0", "BootBlock option rom region 1",
                         "Main BIOS option rom region 0", "Main BIOS option rom region 1"};
  for (int row = 0; row < REGION_COUNT; ++row) {
    SCOPED_TRACE(row);
    EXPECT_STREQ(image.regions()[row].name, names[row]);
    EXPECT_EQ(image.regions()[row].group, row < 2 ? RegionGroup::boot : RegionGroup::main);
    EXPECT_TRUE(image.regions()[row].in_use());
  }
  EXPECT_EQ(image.default_group(), RegionGroup::main);
}

TEST(ImageLoad, InvertedOrEqualBoundsCountAsEmpty) {
  ImageBuilder b = testimg::standard_image();
  // Region 2 gets end before start, and region 3 gets equal bounds.
  b.main_map(L::main_map_at, 1, L::main0_end, L::main0_start, 0xD8000, 0xD8000);
  const Image image = imagetest::loaded(b);
  EXPECT_FALSE(image.regions()[2].in_use());
  EXPECT_FALSE(image.regions()[3].in_use());
  EXPECT_TRUE(image.regions()[0].in_use());
  // An empty region's chain ends where it starts.
  EXPECT_EQ(image.chain(2).step().kind, ChainKind::end);
  EXPECT_EQ(image.chain(3).step().kind, ChainKind::end);
  // And nothing is ever placed there.
  Image changed = image;
  imagetest::expect_no_space(
      changed.insert_module(imagetest::module_of(imagetest::VGA, 10, 1), imagetest::VGA, RegionGroup::main));
  EXPECT_EQ(imagetest::whole_window(changed), imagetest::whole_window(image));
}

TEST(ImageLoad, ImageSitsRightAlignedOverZeros) {
  // A whole image first, so that the Image has held other bytes.
  ImageBuilder whole(0x100000, 0xC3);
  whole.pack_map(1, 0xF8000, 0xFC000);
  Image image;
  ASSERT_EQ(Image::load(whole.bytes, image), LoadStatus::loaded);
  ImageBuilder b(0x20000, 0xAB);
  b.pack_map(1, 0xF8000, 0xFC000);
  ASSERT_EQ(Image::load(b.bytes, image), LoadStatus::loaded);
  EXPECT_EQ(image.size(), 0x20000u);
  const auto w = image.window();
  ASSERT_EQ(w.size(), 0x100000u);
  // 0x100000 - 0x20000 = 0xE0000. Every byte below the image is 0, not left over from the earlier
  // load.
  EXPECT_TRUE(std::all_of(w.begin(), w.begin() + 0xE0000, [](std::uint8_t byte) { return byte == 0; }));
  EXPECT_EQ(w[0xDFFFF], 0x00);
  EXPECT_EQ(w[0xE0000], 0xAB);  // the image's first byte
  EXPECT_EQ(w[LOGO_PALETTE_OFFSET], 0x00);
  // file_bytes is a view into the window at the image's first byte, not a separate buffer.
  EXPECT_EQ(image.file_bytes().data(), w.data() + 0xE0000);
  EXPECT_EQ(image.file_bytes().size(), 0x20000u);
}

// A refused image leaves the Image it was to be loaded into as it was.
TEST(ImageLoad, RefusalsLeaveTheImageAsItWas) {
  const ImageBuilder full = testimg::standard_image();
  Image image;
  ASSERT_EQ(Image::load(full.bytes, image), LoadStatus::loaded);
  EXPECT_EQ(image.size(), 0x100000u);

  Bytes too_long = full.bytes;
  // One byte past 0x100000 is enough to be refused as too large.
  too_long.push_back(0);
  EXPECT_EQ(Image::load(too_long, image), LoadStatus::too_large);
  EXPECT_EQ(Image::load(Bytes(0x200000, 0), image), LoadStatus::too_large);
  // An empty image and an all-0xFF image both fail the map searches.
  EXPECT_EQ(Image::load(Bytes{}, image), LoadStatus::unknown_maps);
  EXPECT_EQ(Image::load(Bytes(0x1000, 0xFF), image), LoadStatus::unknown_maps);
  // After the four refusals, the image still holds the first load's bytes, regions and maps.
  EXPECT_EQ(image.size(), 0x100000u);
  EXPECT_TRUE(std::equal(full.bytes.begin(), full.bytes.end(), image.file_bytes().begin()));
  EXPECT_EQ(image.regions()[2].start, L::main0_start);
  EXPECT_EQ(image.maps().main_map_at, L::main_map_at);
}

// The cursor examines a position only where its packed-size field lies below the bound:
// fewer bytes are a short tail, a position at or past the bound is the end.
TEST(ChainCursorTest, StepsStayInsideTheBoundAndTheWindow) {
  ImageBuilder b = testimg::standard_image();
  b.add_module(L::main0_start, testimg::stored_module("A.ROM", 0x4013, Bytes(10, 1)));
  b.put_text(0xFFFF8, "XX-lh");  // a module prefix whose size field passes the window top
  const Image image = imagetest::loaded(b);
  const auto w = image.window();

  ChainCursor m(w, L::main0_start, L::main0_end);
  EXPECT_EQ(m.step().kind, ChainKind::module);
  EXPECT_EQ(m.step().pos, L::main0_start);
  // This stored module with 10 content bytes spans 44 bytes. The next position is therefore
  // main0_start + 44.
  EXPECT_EQ(m.step().length, 30u + 10u + 4u);
  EXPECT_EQ(m.step().type_id, 0x4013);
  EXPECT_TRUE(m.fits());
  m.next();
  EXPECT_EQ(m.step().kind, ChainKind::free_space);
  EXPECT_EQ(m.step().pos, L::main0_start + 44);

  struct Case {
    std::uint32_t pos, bound;
    ChainKind kind;
  };
  // For each case, pos is the cursor's start and bound its limit. In the cases with bound
  // 0x100000, the bound is the window top.
  const Case cases[] = {
      {0xE3000, 0x100000, ChainKind::invalid},     // the marker's text
      {0xFFFF8, 0x100000, ChainKind::short_tail},  // 8 bytes before the window top
      {0xFFFF5, 0x100000, ChainKind::invalid},     // 11: the packed-size field fits
      {0xFFFFF, 0x100000, ChainKind::short_tail},
      {0x100000, 0x100000, ChainKind::end},
      {0xFFFFFFFFu, 0x100000, ChainKind::end},
      {0xFFFF8, 0xFFFFFFFFu, ChainKind::short_tail},  // the bound is the window at most
      {L::main0_start, L::main0_start + 10, ChainKind::short_tail},
      {L::main0_start, L::main0_start + 11, ChainKind::module},
      {L::main0_start, L::main0_start, ChainKind::end},
      {L::main0_start + 1, L::main0_start, ChainKind::end},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.pos << " below " << c.bound);
    const ChainCursor cursor(w, c.pos, c.bound);
    EXPECT_EQ(cursor.step().kind, c.kind);
    EXPECT_EQ(cursor.step().pos, c.pos);
    // The bound a cursor reports never exceeds WINDOW_SIZE, whatever bound it was given.
    EXPECT_LE(cursor.bound(), WINDOW_SIZE);
  }
  // A module that runs past the bound is seen, but does not fit.
  const ChainCursor tight(w, L::main0_start, L::main0_start + 43);
  EXPECT_EQ(tight.step().kind, ChainKind::module);
  EXPECT_FALSE(tight.fits());
  EXPECT_TRUE(ChainCursor(w, L::main0_start, L::main0_start + 44).fits());
}

TEST(ChainCursorTest, AnImagesChainIsBoundedByItsRegion) {
  const Bytes a = imagetest::module_of(imagetest::NET, 100, 1), v = imagetest::module_of(imagetest::VGA, 50, 2);
  // Region 2 is exactly a plus v long, so its chain fills it with no free-space marker.
  ImageBuilder b = imagetest::sized_regions(imagetest::length_of(a) + imagetest::length_of(v), 0x1000);
  imagetest::chain_into(b, L::main0_start, {a, v});
  imagetest::chain_into(b, L::main1_start, {v});
  const Image image = imagetest::loaded(b);
  std::vector<std::pair<ChainKind, std::uint16_t>> steps;
  ChainCursor c = image.chain(2);
  // Walks region 2 while the cursor reports modules, recording each type id.
  for (; c.step().kind == ChainKind::module; c.next()) {
    ASSERT_TRUE(c.fits());
    steps.emplace_back(c.step().kind, c.step().type_id);
  }
  EXPECT_EQ(steps, (std::vector<std::pair<ChainKind, std::uint16_t>>{{ChainKind::module, imagetest::NET},
                                                                     {ChainKind::module, imagetest::VGA}}));
  EXPECT_EQ(c.step().kind, ChainKind::end);  // the region is full: the next region's module is not read
  EXPECT_EQ(c.step().pos, image.regions()[2].end);
  // The v in region 3 is still found when that region's own chain is walked.
  EXPECT_EQ(image.chain(3).step().type_id, imagetest::VGA);
}

// An Image that holds nothing yet: no bytes, no region, nothing found or placed.
TEST(ImageLoad, AnImageNeverLoadedHoldsNothing) {
  Image image;
  // A default Image has size 0 and empty views, so every query below must cope with having no
  // bytes.
  EXPECT_EQ(image.size(), 0u);
  EXPECT_TRUE(image.file_bytes().empty());
  EXPECT_TRUE(image.window().empty());
  for (int row = 0; row < REGION_COUNT; ++row) {
    SCOPED_TRACE(row);
    EXPECT_FALSE(image.regions()[row].in_use());
    EXPECT_FALSE(image.region_damaged(row));
    EXPECT_EQ(image.chain(row).step().kind, ChainKind::end);
  }
  EXPECT_FALSE(image.find_module(imagetest::VGA, RegionGroup::main).has_value());
  // Releasing from an empty Image reports false.
  EXPECT_FALSE(image.release_module(imagetest::VGA, RegionGroup::main));
  imagetest::expect_no_space(
      image.insert_module(imagetest::module_of(imagetest::VGA, 10, 1), imagetest::VGA, RegionGroup::main));
}

// A row outside the table is no region: it is not damaged and its chain is empty.
TEST(ChainCursorTest, ARowOutsideTheTableIsNoRegion) {
  const Image image = imagetest::loaded(testimg::standard_image());
  // Rows past the four regions and negative rows both behave as empty, undamaged regions.
  for (int row : {4, -1, 1000}) {
    SCOPED_TRACE(row);
    EXPECT_FALSE(image.region_damaged(row));
    EXPECT_EQ(image.chain(row).step().kind, ChainKind::end);
  }
}

}  // namespace
