// The combined-module listing over built images: exact text of whole listings, regions
// that are empty or start at free space, chains damaged in every way the walk must
// survive, and the parts the text comes in.

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "optmix/image.hpp"
#include "optmix/lzh.hpp"
#include "optmix/report.hpp"
#include "tests/report/listing_support.hpp"
#include "tools/support/microcode_helpers.hpp"

namespace {

using testimg::Bytes;
using testimg::ImageBuilder;
using testimg::pseudo_random;
using testimg::stored_module;
using L = testimg::StandardLayout;

using listingtest::BOOT0;
using listingtest::BOOT1;
using listingtest::heading;
using listingtest::MAIN0;
using listingtest::MAIN1;

// Modules whose lengths the expected texts below are worked out for.
Bytes vga() { return stored_module("VGA.BIN", 0x4013, pseudo_random(100, 1)); }    // length 0x88
Bytes rapidup() { return stored_module("A.BIN", 0x4015, pseudo_random(94, 2)); }   // length 0x80
const char* const VGA_ROW = "  0. VGA              00064(0.10K)    00088h(0.13K)   VGA.BIN\n";

// The listing's text of a built image; no microcode module is unpacked on the way.
std::string list(const ImageBuilder& b) {
  optmix::lzh::Decoder decoder;
  const std::vector<optmix::ListingPart> parts = listingtest::list(listingtest::loaded(b), decoder);
  for (const optmix::ListingPart& part : parts) EXPECT_FALSE(part.microcode.has_value());
  return listingtest::joined(parts);
}

TEST(KFigureTest, HalvesRoundUpAndEverythingElseToNearest) {
  struct Case {
    std::uint32_t bytes;
    const char* text;
  } cases[] = {
      {0, "0.00"},          {0x80, "0.13"},      {0x180, "0.38"},      {0x280, "0.63"},
      {0x7F, "0.12"},       {0x81, "0.13"},      {5, "0.00"},          {6, "0.01"},
      {0x10000, "64.00"},   {0xFF80, "63.88"},   {0x3FF80, "255.88"},  {1023, "1.00"},
      {0xFFFFFFFF, "4194304.00"}, {0xFFFFFF80, "4194303.88"},
  };
  for (const Case& c : cases) EXPECT_EQ(optmix::k_figure(c.bytes), c.text) << c.bytes;
}

TEST(ListingTest, AllFourRegionsPopulated) {
  ImageBuilder b = testimg::standard_image();
  std::uint32_t at = b.add_module(L::boot0_start, vga());
  b.add_module(at, rapidup());
  b.add_module(L::boot1_start, stored_module("scsi.rom", 0x4004, pseudo_random(0x180, 3)));
  at = b.add_module(L::main0_start, stored_module("logo.bmp", 0x4014, pseudo_random(1000, 4)));
  at = b.add_module(at, stored_module("B.ROM", 0x6000, pseudo_random(384, 5)));
  b.add_module(at, stored_module("c.bin", 0x2603, pseudo_random(10, 6)));
  at = b.add_module(L::main1_start, stored_module("E.BIN", 0x2400, pseudo_random(5, 7), 0x0010));
  at = b.add_module(at, stored_module("x", 0x7777, {}, 0x1234));
  b.add_module(at, stored_module(std::string("AB\0CD", 5), 0x5000, {1, 2, 3}));

  const std::string expected =
      heading(BOOT0) +
      VGA_ROW +
      "  1. RAPIDUP          0005E(0.09K)    00080h(0.13K)   A.BIN\n"
      "\n  Total compress code space  = 04000h(16.00K)\n  Total compressed code size = 00108h(0.26K)\n  Remain compress code space = 03EF8h(15.74K)\n" +
      heading(BOOT1) +
      "  0. SCSI             00180(0.38K)    001A5h(0.41K)   scsi.rom\n"
      "\n  Total compress code space  = 02000h(8.00K)\n  Total compressed code size = 001A5h(0.41K)\n  Remain compress code space = 01E5Bh(7.59K)\n" +
      heading(MAIN0) +
      "  0. LOGO256          003E8(0.98K)    0040Dh(1.01K)   logo.bmp\n"
      "  1. Other(6000:0000) 00180(0.38K)    001A2h(0.41K)   B.ROM\n"
      "  2. CHINESEPOST      0000A(0.01K)    0002Ch(0.04K)   c.bin\n"
      "\n  Total compress code space  = 10000h(64.00K)\n  Total compressed code size = 005DBh(1.46K)\n  Remain compress code space = 0FA25h(62.54K)\n" +
      heading(MAIN1) +
      "  0. ENGLISHPOST      00005(0.00K)    00027h(0.04K)   E.BIN\n"
      "  1. Other(7777:1234) 00000(0.00K)    0001Eh(0.03K)   x\n"
      "  2. SYS              00003(0.00K)    00025h(0.04K)   AB\n"
      "\n  Total compress code space  = 10000h(64.00K)\n  Total compressed code size = 0006Ah(0.10K)\n  Remain compress code space = 0FF96h(63.90K)\n";

  EXPECT_EQ(list(b), expected);
}

TEST(ListingTest, EmptyAndInvertedRegionsPrintNothingAndErasedOnesOnlyTotals) {
  ImageBuilder b(0x100000);
  b.boot_map(L::boot_map_at, 0, 0xF0000, 0xF4000, 0xF4000, 0xF4000);   // row 1 empty
  b.marker(L::marker_at);
  b.main_map(L::main_map_at, L::map_word, 0xC0000, 0xD0000, 0xE0000, 0xD0000);  // row 3 inverted
  b.erase(0xF0000, 0xF4000);
  b.erase(0xC0000, 0xD0000);
  const std::string expected =
      heading(BOOT0) +
      "\n  Total compress code space  = 04000h(16.00K)\n  Total compressed code size = 00000h(0.00K)\n  Remain compress code space = 04000h(16.00K)\n" +
      heading(MAIN0) +
      "\n  Total compress code space  = 10000h(64.00K)\n  Total compressed code size = 00000h(0.00K)\n  Remain compress code space = 10000h(64.00K)\n";
  EXPECT_EQ(list(b), expected);
}

// What one listing unpacked is not carried into the next: a decoder that unpacked a
// microcode module lists an image without one with no microcode table and no result.
TEST(ListingTest, AnEarlierMicrocodeModuleLeavesNothingBehind) {
  optmix::lzh::Decoder decoder;
  ImageBuilder with = testimg::one_region_image(0xC0000, 0xC1000);
  with.add_module(0xC0000, stored_module("cpu.bin", 0x4001, mctest::microcode_content(mctest::updates(4))));
  const std::vector<optmix::ListingPart> first = listingtest::list(listingtest::loaded(with), decoder);
  ASSERT_EQ(first.size(), 2u);
  ASSERT_TRUE(first[0].microcode.has_value());

  ImageBuilder b = testimg::one_region_image(0xC0000, 0xC0100);
  b.add_module(0xC0000, vga());
  const std::vector<optmix::ListingPart> parts = listingtest::list(listingtest::loaded(b), decoder);
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_FALSE(parts[0].microcode.has_value());
  EXPECT_EQ(parts[0].text.find("Micro Code"), std::string::npos);
  EXPECT_EQ(parts[0].text, list(b));
}

// Chains whose walk must stop at the region's end or at damage, reading nothing outside
// the window.  Each image has main region 0 alone.
TEST(ListingTest, DamagedChainsStopTheWalk) {
  auto totals = [](const std::string& space, const std::string& used, const std::string& left) {
    return "\n  Total compress code space  = " + space + "\n  Total compressed code size = " + used +
           "\n  Remain compress code space = " + left + "\n";
  };
  const std::string rapidup_row_0 = "  0. RAPIDUP          0005E(0.09K)    00080h(0.13K)   A.BIN\n";
  const std::string vga_row_1 = "  1. VGA              00064(0.10K)    00088h(0.13K)   VGA.BIN\n";

  struct Case {
    const char* name;
    std::uint32_t start, end;
    void (*build)(ImageBuilder&);
    std::string body;
  } cases[] = {
      {"module, then a position holding neither free space nor a module", 0xC0000, 0xC0200,
       [](ImageBuilder& b) {
         std::uint32_t at = b.add_module(0xC0000, vga());
         b.put(at, Bytes(16, 0x00));
       },
       VGA_ROW + std::string("BIOS Invalid \n") +
           totals("00200h(0.50K)", "00088h(0.13K)", "00178h(0.37K)")},
      {"region start holding no module", 0xC0000, 0xC0200,
       [](ImageBuilder& b) { b.put_text(0xC0000, "garbage, not a module"); },
       "BIOS Invalid \n" + totals("00200h(0.50K)", "00000h(0.00K)", "00200h(0.50K)")},
      {"chain filling its region to the last byte", 0xC0000, 0xC0108,
       [](ImageBuilder& b) {
         std::uint32_t at = b.add_module(0xC0000, rapidup());
         at = b.add_module(at, vga());
         b.put(at, Bytes(16, 0x00));  // beyond the region: never looked at
       },
       rapidup_row_0 + vga_row_1 + totals("00108h(0.26K)", "00108h(0.26K)", "00000h(0.00K)")},
      {"module running one byte past its region: its row, then the damage", 0xC0000, 0xC0107,
       [](ImageBuilder& b) {
         std::uint32_t at = b.add_module(0xC0000, rapidup());
         b.add_module(at, vga());
       },
       rapidup_row_0 + vga_row_1 + "BIOS Invalid \n" +
           totals("00107h(0.26K)", "00080h(0.13K)", "00087h(0.13K)")},
      {"packed size running past the window", 0xC0000, 0xC0200,
       [](ImageBuilder& b) {
         Bytes m = stored_module("huge", 0x4013, {});
         m[7] = m[8] = m[9] = 0xFF;
         m[10] = 0xFE;  // 0xFEFFFFFF; not the free-space marker
         b.add_module(0xC0000, m);
       },
       "  0. VGA              00000(0.00K)    FF000020h(4177920.03K) huge\nBIOS Invalid \n" +
           totals("00200h(0.50K)", "00000h(0.00K)", "00200h(0.50K)")},
      {"largest packed size below the marker: the length wraps in 32 bits", 0xC0000, 0xC0200,
       [](ImageBuilder& b) {
         Bytes m = stored_module("huge", 0x4013, {});
         m[7] = 0xFE;
         m[8] = m[9] = m[10] = 0xFF;  // 0xFFFFFFFE: 29 + 0xFFFFFFFE + 4 = 0x1_0000_001F
         b.add_module(0xC0000, m);
       },
       "  0. VGA              00000(0.00K)    0001Fh(0.03K)   huge\nBIOS Invalid \n" +
           totals("00200h(0.50K)", "00000h(0.00K)", "00200h(0.50K)")},
      {"position too close to the window's top for a header", 0xFFFF8, 0xFFFFF,
       [](ImageBuilder& b) { b.put(0xFFFF8, Bytes(8, 0x2D)); },
       "BIOS Invalid \n" + totals("00007h(0.01K)", "00000h(0.00K)", "00007h(0.01K)")},
      {"stored name running past the window", 0xFFFE0, 0xFFFFF,
       [](ImageBuilder& b) {
         Bytes h(32, 0);
         h[2] = '-', h[3] = 'l', h[4] = 'h', h[5] = '0', h[6] = '-';
         h[7] = 10;     // length 0 + 10 + 4 fits the region
         h[17] = 0x13, h[18] = 0x40;
         h[21] = 200;   // name bytes 22 .. 221
         b.put(0xFFFE0, h);
       },
       "BIOS Invalid \n" + totals("0001Fh(0.03K)", "00000h(0.00K)", "0001Fh(0.03K)")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ImageBuilder b = testimg::one_region_image(c.start, c.end);
    c.build(b);
    EXPECT_EQ(list(b), heading(MAIN0) + c.body);
  }
}

// A module that starts inside its region but runs past its end gets its row, its sizes
// as stored (the Compressed-Size figure is the module length in 32 bits); "BIOS Invalid"
// follows, and the totals count only the modules before it.  It is never unpacked.
TEST(ListingTest, AModuleRunningPastItsRegionGetsItsRowThenTheDamage) {
  auto totals = [](const std::string& used, const std::string& left) {
    return "\n  Total compress code space  = 00400h(1.00K)\n  Total compressed code size = " + used +
           "\n  Remain compress code space = " + left + "\n";
  };
  // A module of packed size `packed` after `before` (placed from 0xC0000).
  auto image_with = [](const std::vector<Bytes>& before, const std::string& name, std::uint16_t type_id,
                       std::uint32_t packed, std::uint32_t original) {
    ImageBuilder b = testimg::one_region_image(0xC0000, 0xC0400);
    std::uint32_t at = 0xC0000;
    for (const Bytes& m : before) at = b.add_module(at, m);
    Bytes m = testimg::module_file(name, type_id, pseudo_random(16, 3), original, 0, '5');
    m[7] = static_cast<std::uint8_t>(packed), m[8] = static_cast<std::uint8_t>(packed >> 8);
    m[9] = static_cast<std::uint8_t>(packed >> 16), m[10] = static_cast<std::uint8_t>(packed >> 24);
    m[1] = testimg::module_file(name, type_id, {}, 0, 0)[1];  // any sum: the listing reads none
    b.put(at, m);
    return b;
  };
  struct Case {
    const char* name;
    ImageBuilder image;
    std::string body;
  } cases[] = {
      {"packed size 0x7FFFFFF0 after a sound module",
       image_with({vga()}, "LONG.BIN", 0x4014, 0x7FFFFFF0, 0x1234),
       VGA_ROW + std::string("  1. LOGO256          01234(4.55K)    80000015h(2097152.02K) LONG.BIN\n") +
           "BIOS Invalid \n" + totals("00088h(0.13K)", "00378h(0.87K)")},
      {"a length that wraps to 0 in 32 bits", image_with({}, "huge", 0x6000, 0xFFFFFFDF, 0x20),
       "  0. Other(6000:0000) 00020(0.03K)    00000h(0.00K)   huge\nBIOS Invalid \n" +
           totals("00000h(0.00K)", "00400h(1.00K)")},
      {"a microcode module is listed but not unpacked",
       image_with({rapidup()}, "cpu.bin", 0x4001, 0x400, 0x64),
       "  0. RAPIDUP          0005E(0.09K)    00080h(0.13K)   A.BIN\n"
       "  1. Cpucode          00064(0.10K)    00424h(1.04K)   cpu.bin\nBIOS Invalid \n" +
           totals("00080h(0.13K)", "00380h(0.88K)")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(list(c.image), heading(MAIN0) + c.body);
  }
}

// A chain that ends fewer than 11 bytes before its region's end leaves no room for a
// free-space marker: the walk ends there, silently when those bytes are erased, with
// "BIOS Invalid" when not, and never reads past the region's end for a marker.
TEST(ListingTest, ATailTooShortForAMarkerEndsTheWalk) {
  const std::string rows = "  0. RAPIDUP          0005E(0.09K)    00080h(0.13K)   A.BIN\n";
  struct Case {
    std::uint32_t tail;     // bytes between the chain's end and the region's end
    std::uint8_t fill;      // what they hold
    bool invalid;
  } cases[] = {
      {1, 0xFF, false}, {5, 0xFF, false}, {10, 0xFF, false}, {11, 0xFF, false},
      {1, 0x00, true},  {10, 0x41, true}, {11, 0x41, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.tail) + " bytes of " + std::to_string(c.fill));
    const std::uint32_t end = 0xC0080 + c.tail;
    ImageBuilder b = testimg::one_region_image(0xC0000, end);
    b.add_module(0xC0000, rapidup());
    for (std::uint32_t p = 0xC0080; p < end; ++p) b.at(p) = c.fill;
    b.put(end, Bytes(16, 0x00));  // past the region: what a marker read there would find
    char space[64];
    std::snprintf(space, sizeof space, "%05Xh(%sK)", 0x80 + c.tail,
                  optmix::k_figure(0x80 + c.tail).c_str());
    char left[64];
    std::snprintf(left, sizeof left, "%05Xh(%sK)", c.tail, optmix::k_figure(c.tail).c_str());
    const std::string expected = heading(MAIN0) + rows + (c.invalid ? "BIOS Invalid \n" : "") +
                                 "\n  Total compress code space  = " + space +
                                 "\n  Total compressed code size = 00080h(0.13K)\n  Remain compress code space = " +
                                 left + "\n";
    EXPECT_EQ(list(b), expected);
  }
}

// A microcode module that unpacks to no bytes (original size 0 over a whole table of
// data) gives the table's headings only, after the totals of its region.
TEST(ListingTest, MicrocodeModuleThatGivesNoBytesLeavesTheTableEmpty) {
  ImageBuilder b = testimg::one_region_image(0xC0000, 0xC0200);
  b.add_module(0xC0000, testimg::module_file("cpu.bin", 0x4001, mctest::microcode_content(mctest::updates(1)), 0,
                                             testimg::crc16({}), '0'));
  optmix::lzh::Decoder decoder;
  const std::vector<optmix::ListingPart> parts = listingtest::list(listingtest::loaded(b), decoder);
  ASSERT_EQ(parts.size(), 2u);
  ASSERT_TRUE(parts[0].microcode.has_value());
  EXPECT_EQ(parts[0].microcode->status, optmix::UnpackStatus::unpacked);
  EXPECT_EQ(parts[0].microcode->produced, 0u);
  EXPECT_TRUE(parts[0].microcode->crc_ok);
  const std::string out = listingtest::joined(parts);
  EXPECT_EQ(out.substr(out.find("\n  Total")),
            "\n  Total compress code space  = 00200h(0.50K)\n  Total compressed code size = 00064h(0.10K)\n"
            "  Remain compress code space = 0019Ch(0.40K)\n" +
                mctest::MICROCODE_HEADING);
}

}  // namespace
