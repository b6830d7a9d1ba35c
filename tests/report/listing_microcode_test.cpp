// The listing of regions that hold microcode modules: the module is unpacked in passing,
// what unpacking gave ends a part of the listing, and its table follows the region's
// totals; damaged microcode modules.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "optmix/image.hpp"
#include "optmix/lzh.hpp"
#include "optmix/module.hpp"
#include "optmix/report.hpp"
#include "tests/report/listing_support.hpp"
#include "tools/support/microcode_helpers.hpp"

namespace {

using namespace mctest;
using testimg::ImageBuilder;
using testimg::pseudo_random;
using testimg::stored_module;
using L = testimg::StandardLayout;

using listingtest::heading;
using optmix::ListingPart;
using optmix::UnpackStatus;

const std::string EMPTY_BOOT1 =
    heading("BootBlock option rom region 1") +
    "\n  Total compress code space  = 02000h(8.00K)\n  Total compressed code size = 00000h(0.00K)\n"
    "  Remain compress code space = 02000h(8.00K)\n";
const std::string EMPTY_MAIN0 =
    heading("Main BIOS option rom region 0") +
    "\n  Total compress code space  = 10000h(64.00K)\n  Total compressed code size = 00000h(0.00K)\n"
    "  Remain compress code space = 10000h(64.00K)\n";

Bytes vga() { return stored_module("VGA.BIN", 0x4013, pseudo_random(100, 1)); }
const std::string VGA_ROW_1 = "  1. VGA              00064(0.10K)    00088h(0.13K)   VGA.BIN\n";

// Main region 0 alone, [0xC0000, 0xC1000), holding `first` and then VGA.BIN.
ImageBuilder main0_with(const Bytes& first) {
  ImageBuilder b(0x100000);
  b.boot_map(L::boot_map_at, 0, 0, 0, 0, 0);
  b.marker(L::marker_at);
  b.main_map(L::main_map_at, L::map_word, 0xC0000, 0xC1000, 0, 0);
  b.erase(0xC0000, 0xC1000);
  b.add_module(b.add_module(0xC0000, first), vga());
  return b;
}

// The listing of a built image, with the decoder of the test.
class MicrocodeListingTest : public ::testing::Test {
 protected:
  std::vector<ListingPart> list(const ImageBuilder& b) { return listingtest::list(listingtest::loaded(b), decoder); }
  optmix::lzh::Decoder decoder;
};

// A sound unpacking: every byte of `content`, its CRC right, under the module's name.
void expect_whole(const optmix::UnpackResult& r, const Bytes& content, const char* name) {
  EXPECT_EQ(r.status, UnpackStatus::unpacked);
  EXPECT_TRUE(r.crc_ok);
  EXPECT_FALSE(r.ran_out);
  EXPECT_EQ(r.produced, content.size());
  EXPECT_EQ(r.header.stored_name, name);
}

TEST_F(MicrocodeListingTest, TableFollowsTheTotalsOfItsRegion) {
  Bytes past_end = microcode_content(updates(2));
  put_le32(past_end, 12, 0x0200);  // second entry points past the file end
  struct Case {
    const char* name;
    Bytes content;
    std::string row;     // the microcode module's, which ends the first part
    std::string totals;  // after VGA_ROW_1
    std::string cells;
  } cases[] = {
      {"no updates: 0xFFFF first", microcode_content({}),
       "  0. Cpucode          0000C(0.01K)    00030h(0.05K)   cpu.bin\n",
       "\n  Total compress code space  = 01000h(4.00K)\n  Total compressed code size = 000B8h(0.18K)\n  Remain compress code space = 00F48h(3.82K)\n",
       ""},
      {"four updates", microcode_content(updates(4)),
       "  0. Cpucode          000DC(0.21K)    00100h(0.25K)   cpu.bin\n",
       "\n  Total compress code space  = 01000h(4.00K)\n  Total compressed code size = 00188h(0.38K)\n  Remain compress code space = 00E78h(3.62K)\n",
       FOUR_CELLS},
      {"five updates", microcode_content(updates(5)),
       "  0. Cpucode          00110(0.27K)    00134h(0.30K)   cpu.bin\n",
       "\n  Total compress code space  = 01000h(4.00K)\n  Total compressed code size = 001BCh(0.43K)\n  Remain compress code space = 00E44h(3.57K)\n",
       FIVE_CELLS},
      {"offset table pointing past the file end", past_end,
       "  0. Cpucode          00074(0.11K)    00098h(0.15K)   cpu.bin\n",
       "\n  Total compress code space  = 01000h(4.00K)\n  Total compressed code size = 00120h(0.28K)\n  Remain compress code space = 00EE0h(3.72K)\n",
       "   01  10   0680  |  "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<ListingPart> parts = list(main0_with(stored_module("cpu.bin", 0x4001, c.content)));
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0].text, heading("Main BIOS option rom region 0") + c.row);
    ASSERT_TRUE(parts[0].microcode.has_value());
    expect_whole(*parts[0].microcode, c.content, "cpu.bin");
    EXPECT_EQ(parts[1].text, VGA_ROW_1 + c.totals + MICROCODE_HEADING + c.cells);
    EXPECT_FALSE(parts[1].microcode.has_value());
  }
}

TEST_F(MicrocodeListingTest, EachRegionReportsItsFirstMicrocodeModuleOnly) {
  ImageBuilder b = testimg::standard_image();
  const Bytes five = microcode_content(updates(5));
  const Bytes four = microcode_content(updates(4));
  const std::uint32_t at = b.add_module(L::boot0_start, stored_module("five.bin", 0x4001, five));
  b.add_module(at, stored_module("one.bin", 0x4001, microcode_content({{0xAA, 0xBB, 0xCCCC}})));
  b.add_module(L::main1_start, stored_module("four.bin", 0x4001, four));
  const std::string boot0_first = heading("BootBlock option rom region 0") +
                                  "  0. Cpucode          00110(0.27K)    00135h(0.30K)   five.bin\n";
  const std::string boot0_rest =
      "  1. Cpucode          00040(0.06K)    00064h(0.10K)   one.bin\n"
      "\n  Total compress code space  = 04000h(16.00K)\n  Total compressed code size = 00199h(0.40K)\n  Remain compress code space = 03E67h(15.60K)\n" +
      MICROCODE_HEADING + FIVE_CELLS;  // unfinished line, ended by the next heading
  const std::string main1_first = heading("Main BIOS option rom region 1") +
                                  "  0. Cpucode          000DC(0.21K)    00101h(0.25K)   four.bin\n";
  const std::string main1_rest =
      "\n  Total compress code space  = 10000h(64.00K)\n  Total compressed code size = 00101h(0.25K)\n  Remain compress code space = 0FEFFh(63.75K)\n" +
      MICROCODE_HEADING + FOUR_CELLS;

  const std::vector<ListingPart> parts = list(b);
  ASSERT_EQ(parts.size(), 6u);
  EXPECT_EQ(listingtest::joined(parts), boot0_first + boot0_rest + EMPTY_BOOT1 + EMPTY_MAIN0 + main1_first + main1_rest);
  // A part ends after each region's first microcode row, and with nothing else.
  EXPECT_EQ(parts[0].text, boot0_first);
  EXPECT_EQ(parts[1].text, boot0_rest);
  EXPECT_EQ(parts[2].text, EMPTY_BOOT1);
  EXPECT_EQ(parts[3].text, EMPTY_MAIN0);
  EXPECT_EQ(parts[4].text, main1_first);
  EXPECT_EQ(parts[5].text, main1_rest);
  for (std::size_t i : {1u, 2u, 3u, 5u}) EXPECT_FALSE(parts[i].microcode.has_value()) << i;
  ASSERT_TRUE(parts[0].microcode.has_value());
  ASSERT_TRUE(parts[4].microcode.has_value());
  expect_whole(*parts[0].microcode, five, "five.bin");
  expect_whole(*parts[4].microcode, four, "four.bin");
}

TEST_F(MicrocodeListingTest, DamagedDataIsReportedAndTheTableStillPrinted) {
  Bytes content = microcode_content(updates(4));
  Bytes module = testimg::module_file("cpu.bin", 0x4001, content, static_cast<std::uint32_t>(content.size()),
                                      static_cast<std::uint16_t>(testimg::crc16(content) ^ 1), '0');
  const std::vector<ListingPart> parts = list(main0_with(module));
  ASSERT_EQ(parts.size(), 2u);
  ASSERT_TRUE(parts[0].microcode.has_value());
  // What the command line reports as "CRC error in cpu.bin".
  EXPECT_EQ(parts[0].microcode->status, UnpackStatus::unpacked);
  EXPECT_FALSE(parts[0].microcode->crc_ok);
  EXPECT_EQ(parts[0].microcode->header.stored_name, "cpu.bin");
  EXPECT_EQ(parts[0].microcode->produced, content.size());
  const std::string out = listingtest::joined(parts);
  EXPECT_EQ(out.substr(out.find("\n     ** Micro")), MICROCODE_HEADING + FOUR_CELLS);
}

TEST_F(MicrocodeListingTest, UnknownMethodGivesTheHeadingsOnly) {
  Bytes content = microcode_content(updates(4));
  Bytes module = testimg::module_file("cpu.bin", 0x4001, content, static_cast<std::uint32_t>(content.size()),
                                      testimg::crc16(content), '7');
  const std::vector<ListingPart> parts = list(main0_with(module));
  ASSERT_EQ(parts.size(), 2u);
  ASSERT_TRUE(parts[0].microcode.has_value());
  // What the command line reports as "Unknown method: 55", going on with the listing.
  EXPECT_EQ(parts[0].microcode->status, UnpackStatus::unknown_method);
  EXPECT_EQ(parts[0].microcode->header.method_digit, 55);
  EXPECT_EQ(parts[0].microcode->produced, 0u);
  const std::string out = listingtest::joined(parts);
  EXPECT_EQ(out.substr(out.find("\n     ** Micro")), MICROCODE_HEADING);
}

TEST_F(MicrocodeListingTest, CompressedMicrocodeModuleIsUnpacked) {
  Bytes content = microcode_content(updates(5));
  content.resize(4096, 0x00);  // padding that compresses well
  optmix::lzh::Encoder encoder;
  optmix::PackedModule packed;
  ASSERT_EQ(optmix::pack_module(encoder, content, "cpu.bin", {0x4001, 0}, packed), optmix::PackStatus::packed);
  const Bytes& module = packed.file;
  ASSERT_EQ(module.at(5), '5');

  const std::vector<ListingPart> parts = list(main0_with(module));
  ASSERT_EQ(parts.size(), 2u);
  ASSERT_TRUE(parts[0].microcode.has_value());
  expect_whole(*parts[0].microcode, content, "cpu.bin");
  const std::string out = listingtest::joined(parts);
  EXPECT_NE(out.find("  0. Cpucode          01000(4.00K)"), std::string::npos) << out;
  EXPECT_EQ(out.substr(out.find("\n     ** Micro")), MICROCODE_HEADING + FIVE_CELLS);
}

// A module whose data runs out long before the 4 GiB its header claims: the listing
// gets the bytes there were, the result says the data ran out, and the table is read
// from what came out (here "BOMB...", whose first offset entry lies past its end).
TEST_F(MicrocodeListingTest, DataRunningOutBeforeTheClaimedSizeGivesWhatThereWas) {
  const std::vector<ListingPart> parts = list(main0_with(testimg::runaway_module(0x4001)));
  ASSERT_EQ(parts.size(), 2u);
  ASSERT_TRUE(parts[0].microcode.has_value());
  const optmix::UnpackResult& r = *parts[0].microcode;
  EXPECT_EQ(r.status, UnpackStatus::unpacked);
  EXPECT_TRUE(r.ran_out);
  EXPECT_FALSE(r.crc_ok);
  EXPECT_EQ(r.produced, testimg::runaway_output().size());
  EXPECT_EQ(parts[0].text, heading("Main BIOS option rom region 0") +
                               "  0. Cpucode          FFFFFFFF(4194304.00K) 0004Dh(0.08K)   BOMB.BIN\n");
  EXPECT_EQ(parts[1].text.substr(parts[1].text.find("\n     ** Micro")), MICROCODE_HEADING);
}

// A header whose sum is wrong: the part ends after the microcode module's row with the
// sum error (on which the command line ends the run, printing nothing more).
TEST_F(MicrocodeListingTest, WrongHeaderSumEndsThePartAfterTheRow) {
  Bytes module = stored_module("cpu.bin", 0x4001, microcode_content(updates(4)));
  module[1] ^= 0x01;
  const std::vector<ListingPart> parts = list(main0_with(module));
  ASSERT_FALSE(parts.empty());
  EXPECT_EQ(parts[0].text, "\n              ******** Main BIOS option rom region 0 ********\n\n"
                           " No. Item-Name        Original-Size   Compressed-Size Original-File-Name \n" +
                               std::string(79, '=') + "\n" +
                               "  0. Cpucode          000DC(0.21K)    00100h(0.25K)   cpu.bin\n");
  ASSERT_TRUE(parts[0].microcode.has_value());
  EXPECT_EQ(parts[0].microcode->status, UnpackStatus::sum_error);
  EXPECT_EQ(parts[0].microcode->produced, 0u);
}

}  // namespace
