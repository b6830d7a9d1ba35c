// Releasing modules from the regions of a group and finding a module to extract: the
// modules after a removed one move down, broken chains are left alone, extraction takes
// the first module of the kind in table order and unpacks its bytes.
#include <gtest/gtest.h>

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

// One release_module call with the main group takes out the first EPA module of region 0 (epa1)
// and the only one of region 1 (epa3), while the boot region's EPA module stays. The expected
// regions are built by region_of from the modules that remain, so a, b and epa2 must close up in
// that order.
TEST(Release, RemovesTheFirstModuleOfTheKindInEveryRowOfTheGroup) {
  const Bytes a = module_of(NET, 100, 50), epa1 = module_of(EPA, 200, 51), b = module_of(NET1, 50, 52);
  const Bytes epa2 = module_of(EPA, 70, 53), epa3 = module_of(EPA, 30, 54), boot_epa = module_of(EPA, 20, 55);
  ImageBuilder img = testimg::standard_image();
  chain_into(img, L::main0_start, {a, epa1, b, epa2});
  chain_into(img, L::main1_start, {epa3});
  chain_into(img, L::boot0_start, {boot_epa});
  Image image = loaded(img);
  EXPECT_TRUE(image.release_module(EPA, RegionGroup::main));
  EXPECT_EQ(region(image, MAIN0), region_of(image, MAIN0, {a, b, epa2}));
  // Region 1 held epa3 alone, so once it is removed the whole 0x10000-byte region reads 0xFF.
  EXPECT_EQ(region(image, MAIN1), Bytes(0x10000, 0xFF));
  EXPECT_EQ(region(image, BOOT0), region_of(image, BOOT0, {boot_epa}));
  // The second of the kind goes with a second release; then none is left.
  EXPECT_TRUE(image.release_module(EPA, RegionGroup::main));
  EXPECT_EQ(region(image, MAIN0), region_of(image, MAIN0, {a, b}));
  // The whole window is copied first, so the failing call below can be shown to change no byte at
  // all.
  const Bytes before = whole_window(image);
  // With no EPA module left in either main region, the call reports false.
  EXPECT_FALSE(image.release_module(EPA, RegionGroup::main));
  EXPECT_EQ(whole_window(image), before);
  // The boot group is released on its own call; its 0x4000-byte region then reads all 0xFF.
  EXPECT_TRUE(image.release_module(EPA, RegionGroup::boot));
  EXPECT_EQ(region(image, BOOT0), Bytes(0x4000, 0xFF));
  // Releasing never resizes the image, which stays at the standard image's 0x100000 bytes.
  EXPECT_EQ(image.size(), 0x100000u);
}

// The modules after the removed one move down, the bytes after the chain's new end are
// erased (whatever stood in the free space), and the last module's bytes become free
// space.
TEST(Release, TheModulesAfterTheRemovedOneMoveDownAndTheRestIsErased) {
  // Three modules are removed one by one: from the middle, from the end, then the only one left,
  // with the region compared after each step.
  const Bytes a = module_of(NET, 100, 28), b = module_of(NET1, 60, 29), c = module_of(VGA, 70, 30);
  ImageBuilder img = testimg::standard_image();
  // Eight zero bytes are put 40 bytes past the position chain_into gives back. The all-0xFF tails
  // expected below only match if release erases whatever stood after the new end of the chain.
  img.put(chain_into(img, L::main0_start, {a, b, c}) + 40, Bytes(8, 0x00));
  Image image = loaded(img);
  // Removing b, the middle module, moves c down so that it sits directly after a.
  EXPECT_TRUE(image.release_module(NET1, RegionGroup::main));
  EXPECT_EQ(region(image, MAIN0), region_of(image, MAIN0, {a, c}));
  EXPECT_TRUE(image.release_module(VGA, RegionGroup::main));
  EXPECT_EQ(region(image, MAIN0), region_of(image, MAIN0, {a}));
  // With the last module gone, the whole region reads 0xFF, including the planted zeros.
  EXPECT_TRUE(image.release_module(NET, RegionGroup::main));
  EXPECT_EQ(region(image, MAIN0), Bytes(0x10000, 0xFF));
  // A module that fills its region to the end.
  const Bytes full = filling(NET, 0x1000, 31);
  // Region 0 is sized to length_of(a) plus 0x1000, so full runs to the region's last byte and
  // there is no free space behind the chain.
  ImageBuilder exact = sized_regions(length_of(a) + 0x1000, 0x1000);
  chain_into(exact, L::main0_start, {a, full});
  image = loaded(exact);
  // a comes first in table order, so a is the NET module released, and full moves down to the
  // start of the region.
  EXPECT_TRUE(image.release_module(NET, RegionGroup::main));
  EXPECT_EQ(region(image, MAIN0), region_of(image, MAIN0, {full}));
}

TEST(Release, BrokenChainsAreLeftAlone) {
  const Bytes a = module_of(NET, 100, 56), epa = module_of(EPA, 200, 57), epa2 = module_of(EPA, 90, 58);
  // The packed size is set to 0x10000, the size of a whole main region, so this module's length
  // runs past the region end.
  const Bytes overlong = with_packed_size(module_of(NET1, 10, 59), 0x10000);
  struct Case {
    const char* name;
    std::vector<Bytes> chain;
    Bytes garbage_after;
  };
  // Each case breaks region 0's chain, either with zero bytes after its modules or with the
  // overlong module. In two of the cases an EPA module stands in region 0 before the break.
  const Case cases[] = {
      {"garbage before the module", {a}, Bytes(16, 0x00)},
      {"a module running past the region before it", {overlong}, {}},
      {"garbage after the module", {a, epa}, Bytes(16, 0x00)},
      {"a module running past the region after it", {epa, overlong}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ImageBuilder img = testimg::standard_image();
    // The garbage is put at the position chain_into gives back, right after the chain's last
    // module.
    img.put(chain_into(img, L::main0_start, c.chain), c.garbage_after);
    chain_into(img, L::main1_start, {epa2});
    Image image = loaded(img);
    // Region 0 is copied before the release to show that a broken chain is not touched, even when
    // it holds an EPA module.
    const Bytes row2 = region(image, MAIN0);
    // The call still reports true, because region 1's intact chain held epa2.
    EXPECT_TRUE(image.release_module(EPA, RegionGroup::main));  // from region 1
    EXPECT_EQ(region(image, MAIN0), row2);
    EXPECT_EQ(region(image, MAIN1), Bytes(0x10000, 0xFF));
  }
}

// --- Finding and extracting --------------------------------------------------------

TEST(Extract, TakesTheOriginalBytesOfTheFirstModuleInTableOrder) {
  // Two different pseudo-random payloads make it visible which VGA module was taken.
  const Bytes data1 = testimg::pseudo_random(9000, 60), data2 = testimg::pseudo_random(300, 61);
  const Bytes net = module_of(NET, 100, 62), one = testimg::stored_module("ONE.BIN", VGA, data1);
  ImageBuilder img = testimg::standard_image();
  chain_into(img, L::main0_start, {net, one});
  chain_into(img, L::main1_start, {testimg::stored_module("TWO.BIN", VGA, data2)});
  chain_into(img, L::boot0_start, {testimg::stored_module("BOOT.BIN", VGA, Bytes(10, 1))});
  const Image image = loaded(img);
  lzh::Decoder decoder;

  // Region 0 comes before region 1 in table order, so the VGA module found is one, which follows
  // net, and not TWO.BIN, although both are VGA.
  const std::optional<FoundModule> found = image.find_module(VGA, RegionGroup::main);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->row, MAIN0);
  // pos is an absolute window offset: region 0's start plus net's length, since one directly
  // follows net.
  EXPECT_EQ(found->pos, L::main0_start + length_of(net));
  EXPECT_EQ(found->length, length_of(one));
  // The bytes found in the image must equal one with the byte that testimg::with_sum_byte adds.
  EXPECT_EQ(Bytes(image.module_bytes(*found).begin(), image.module_bytes(*found).end()), testimg::with_sum_byte(one));
  // Unpacking the found bytes gives back data1 exactly, with a good CRC.
  const formattest::Unpacked u = formattest::unpack(decoder, image.module_bytes(*found));
  EXPECT_EQ(u.result.status, UnpackStatus::unpacked);
  EXPECT_TRUE(u.result.crc_ok);
  EXPECT_EQ(u.bytes, data1);

  // The boot group is searched separately from the main group and finds BOOT.BIN in the first boot
  // region.
  const std::optional<FoundModule> boot = image.find_module(VGA, RegionGroup::boot);
  ASSERT_TRUE(boot.has_value());
  EXPECT_EQ(boot->row, BOOT0);
  EXPECT_EQ(formattest::unpack(decoder, image.module_bytes(*boot)).bytes, Bytes(10, 1));
}

TEST(Extract, NothingOfTheKindIsNotFound) {
  const Bytes a = module_of(NET, 100, 63);
  ImageBuilder img = testimg::standard_image();
  chain_into(img, L::main0_start, {a});
  img.put(L::main1_start, Bytes(16, 0x00));  // broken chain: passed over
  const Image image = loaded(img);
  // Region 0 holds no VGA module and region 1's chain is broken, so nothing is found.
  EXPECT_FALSE(image.find_module(VGA, RegionGroup::main).has_value());
  // a sits only in a main region, and the boot group's search does not reach it.
  EXPECT_FALSE(image.find_module(NET, RegionGroup::boot).has_value());
  // a is still found here, so the misses above come from the kind and the group, not from a failed
  // load.
  EXPECT_TRUE(image.find_module(NET, RegionGroup::main).has_value());
}

TEST(Extract, UnknownMethodsAndCrcErrorsAreFoundAndUnpackedAsTheyAre) {
  const Bytes data = testimg::pseudo_random(100, 64);
  ImageBuilder img = testimg::standard_image();
  chain_into(img, L::main0_start,
             {testimg::module_file("ODD.BIN", VGA, data, 100, testimg::crc16(data), '7'),
              testimg::module_file("BAD.BIN", NET, data, 100, testimg::crc16(data) ^ 1, '0')});
  const Image image = loaded(img);
  lzh::Decoder decoder;
  // Method digit '7' is one the decoder does not unpack, yet find_module still locates the module.
  const std::optional<FoundModule> odd = image.find_module(VGA, RegionGroup::main);
  ASSERT_TRUE(odd.has_value());
  const formattest::Unpacked o = formattest::unpack(decoder, image.module_bytes(*odd));
  EXPECT_EQ(o.result.status, UnpackStatus::unknown_method);
  // The header keeps the raw method character: '7' is character code 55.
  EXPECT_EQ(o.result.header.method_digit, 55);
  // An unknown method gives no output bytes.
  EXPECT_TRUE(o.bytes.empty());
  const std::optional<FoundModule> bad = image.find_module(NET, RegionGroup::main);
  ASSERT_TRUE(bad.has_value());
  const formattest::Unpacked b = formattest::unpack(decoder, image.module_bytes(*bad));
  EXPECT_EQ(b.result.status, UnpackStatus::unpacked);
  // The CRC field was flipped with ^1, so the data still unpacks in full but crc_ok is false.
  EXPECT_FALSE(b.result.crc_ok);
  EXPECT_EQ(b.result.header.stored_name, "BAD.BIN");
  EXPECT_EQ(b.bytes, data);
}

TEST(Extract, AWrongHeaderSumIsFoundButNotUnpacked) {
  Bytes bad = testimg::stored_module("ONE.BIN", VGA, Bytes(50, 7));
  // Flipping one bit of the byte at HDR_SUM breaks the header sum while every other byte stays
  // valid.
  bad[HDR_SUM] ^= 1;
  ImageBuilder img = testimg::standard_image();
  chain_into(img, L::main0_start, {bad});
  const Image image = loaded(img);
  const std::optional<FoundModule> found = image.find_module(VGA, RegionGroup::main);
  ASSERT_TRUE(found.has_value());
  lzh::Decoder decoder;
  const formattest::Unpacked u = formattest::unpack(decoder, image.module_bytes(*found));
  // A sum error stops the unpack before any output, even though the module was found.
  EXPECT_EQ(u.result.status, UnpackStatus::sum_error);
  EXPECT_TRUE(u.bytes.empty());
}

// An image's -lh5- module, placed by insertion, is found and unpacked to its input.
TEST(Extract, APackedModuleInsertedIsUnpackedToItsInput) {
  // A large text-like input makes pack_module compress rather than store.
  const Bytes data = formattest::text_like(50000, 65);
  lzh::Encoder encoder;
  PackedModule packed;
  ASSERT_EQ(pack_module(encoder, data, "TEXT.BIN", LoadAddress{VGA, 0}, packed), PackStatus::packed);
  // stored must be false so that a compressed module is what gets found and unpacked.
  ASSERT_FALSE(packed.stored);
  Image image = loaded(testimg::standard_image());
  // In a standard image with empty regions, the insert lands in main region 0.
  expect_inserted(image.insert_module(packed.file, VGA, RegionGroup::main), MAIN0);
  const std::optional<FoundModule> found = image.find_module(VGA, RegionGroup::main);
  ASSERT_TRUE(found.has_value());
  // The module in the image is one byte longer than the file pack_module produced.
  EXPECT_EQ(found->length, packed.file.size() + 1);
  lzh::Decoder decoder;
  const formattest::Unpacked u = formattest::unpack(decoder, image.module_bytes(*found));
  EXPECT_EQ(u.result.status, UnpackStatus::unpacked);
  EXPECT_TRUE(u.result.crc_ok);
  EXPECT_EQ(u.bytes, data);
}

}  // namespace
