// The layout of an image as data: the problems found on sound and damaged images, and
// the listing and the layout agree on every figure: the listing rendered again from the
// layout (rows, sizes, totals, "BIOS Invalid " lines, microcode tables) is the listing,
// byte for byte, on built images and on thousands of seeded damaged copies of them.  The
// JSON documents written from the layouts are valid against the schema.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "optmix/items.hpp"
#include "optmix/layout.hpp"
#include "optmix/report.hpp"
#include "report/text_internal.hpp"
#include "tests/support/scratch.hpp"
#include "tools/support/image_builder.hpp"
#include "tools/support/microcode_helpers.hpp"

namespace {

using namespace optmix;
using testimg::Bytes;
using L = testimg::StandardLayout;

// The listing as the layout describes it, in the listing's own format.
std::string listing_from_layout(const Layout& layout) {
  using report_text::decimal;
  using report_text::hex;
  using report_text::left;
  std::string text;
  for (const LayoutRegion& r : layout.regions) {
    text += "\n              ******** " + r.name + " ********\n\n";
    text += " No. Item-Name        Original-Size   Compressed-Size Original-File-Name \n";
    text += std::string(79, '=') + "\n";
    for (const LayoutModule& m : layout.modules) {
      if (m.row != r.row) continue;
      text += " " + decimal(m.position, 2) + ". " + left(m.item, 16);
      text += " " + left(hex(m.original_size, 5) + "(" + k_figure(m.original_size) + "K)", 15);
      text += " " + left(hex(m.length, 5) + "h(" + k_figure(m.length) + "K)", 15);
      text += " " + m.stored_name + "\n";
      for (const int p : m.problems)
        if (layout.problems[static_cast<std::size_t>(p)].kind == ProblemKind::module_past_region)
          text += "BIOS Invalid \n";
    }
    for (const int p : r.problems) {
      const ProblemKind kind = layout.problems[static_cast<std::size_t>(p)].kind;
      if (kind == ProblemKind::chain_invalid || kind == ProblemKind::header_past_window ||
          kind == ProblemKind::tail_not_erased)
        text += "BIOS Invalid \n";
    }
    const auto total = [](const char* label, std::uint32_t bytes) {
      return std::string(label) + hex(bytes, 5) + "h(" + k_figure(bytes) + "K)\n";
    };
    text += total("\n  Total compress code space  = ", r.end - r.start);
    text += total("  Total compressed code size = ", r.used);
    text += total("  Remain compress code space = ", r.free);
    // The region's first microcode module that lies whole in it shows its table.
    bool table = false;
    for (const LayoutModule& m : layout.modules) {
      if (m.row != r.row || m.type_id != microcode_type_id()) continue;
      bool past = false;
      for (const int p : m.problems)
        past = past || layout.problems[static_cast<std::size_t>(p)].kind == ProblemKind::module_past_region;
      table = !past;
      break;
    }
    if (table) {
      text += mctest::MICROCODE_HEADING;
      unsigned cells = 0;
      for (const MicrocodeUpdate& u : layout.microcode) {
        if (u.row != r.row) continue;
        text += "   " + hex(u.cell.flags, 2) + "  " + hex(u.cell.revision, 2) + "   " + hex(u.cell.signature, 4);
        text += ++cells % 4 == 0 ? "\n" : "  |  ";
      }
    }
  }
  return text;
}

std::string listing_of(const Image& image) {
  lzh::Decoder decoder;
  std::string text;
  for (const ListingPart& part : list_combined_modules(image, decoder)) text += part.text;
  return text;
}

Image loaded(const Bytes& bytes) {
  Image image;
  EXPECT_EQ(Image::load(bytes, image), LoadStatus::loaded);
  return image;
}

// A standard image with modules of every kind in three regions: stored and packed ones,
// a microcode module, an /other module.
Bytes busy_image() {
  testimg::ImageBuilder b = testimg::standard_image();
  lzh::Encoder encoder;
  auto packed = [&](const std::string& name, std::uint16_t type_id, const Bytes& data) {
    PackedModule m;
    EXPECT_EQ(pack_module(encoder, data, name, LoadAddress{type_id, 0}, m), PackStatus::packed);
    return m.file;
  };
  Bytes code(6000);
  for (std::size_t i = 0; i < code.size(); ++i) code[i] = static_cast<std::uint8_t>((i * 7) % 61);
  std::uint32_t at = L::main0_start;
  at = b.add_module(at, packed("VGA.BIN", 0x4013, code));
  at = b.add_module(at, testimg::stored_module("CPU.BIN", 0x4001, mctest::microcode_content(mctest::updates(5))));
  b.add_module(at, testimg::stored_module("EXT.ROM", 0x6000, testimg::pseudo_random(700, 3), 8));
  b.add_module(L::main1_start, packed("NET.BIN", 0x4011, code));
  b.add_module(L::boot0_start,
               testimg::stored_module("CPU2.BIN", 0x4001, mctest::microcode_content(mctest::updates(2))));
  return b.bytes;
}

}  // namespace

TEST(Layout, ASoundImageHasNoProblemsAndItsFiguresAreTheListings) {
  const Image image = loaded(busy_image());
  lzh::Decoder decoder;
  const Layout layout = describe_image(image, decoder);
  EXPECT_TRUE(layout.problems.empty());
  ASSERT_EQ(layout.modules.size(), 5u);
  for (const LayoutModule& m : layout.modules) {
    SCOPED_TRACE(m.stored_name);
    EXPECT_TRUE(m.header_sum_ok);
    EXPECT_TRUE(m.sum_byte_ok);
    EXPECT_TRUE(m.crc_ok);
    EXPECT_TRUE(m.sha256.has_value());
  }
  // Table order: boot region 0 first, then main regions 0 and 1.
  EXPECT_EQ(layout.modules[0].stored_name, "CPU2.BIN");
  EXPECT_EQ(layout.modules[1].item, "VGA");
  EXPECT_EQ(layout.modules[1].method, "-lh5-");
  EXPECT_EQ(layout.modules[2].method, "-lh0-");
  EXPECT_EQ(layout.modules[3].item, "Other(6000:0008)");
  EXPECT_EQ(layout.microcode.size(), 7u);
  EXPECT_EQ(listing_from_layout(layout), listing_of(image));
}

TEST(Layout, ProblemsOfDamagedModules) {
  struct Case {
    const char* name;
    std::size_t byte;  // offset in the VGA module to change
    std::uint8_t value;
    ProblemKind kind;
  };
  const Case cases[] = {
      {"header sum", 1, 0x00, ProblemKind::header_sum},
      {"unknown method", 5, '7', ProblemKind::unknown_method},
      {"CRC", 40, 0x00, ProblemKind::crc_mismatch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testimg::ImageBuilder b = testimg::standard_image();
    Bytes module = testimg::stored_module("VGA.BIN", 0x4013, testimg::pseudo_random(100, 5));
    if (c.byte == 5) module[1] = static_cast<std::uint8_t>(module[1] - module[5] + c.value);  // keep the sum
    module[c.byte] = c.value;
    b.add_module(L::main0_start, module);
    lzh::Decoder decoder;
    const Layout layout = describe_image(loaded(b.bytes), decoder);
    ASSERT_FALSE(layout.problems.empty());
    EXPECT_EQ(layout.problems[0].kind, c.kind);
    EXPECT_EQ(layout.problems[0].module, 0);
    EXPECT_EQ(layout.problems[0].offset, L::main0_start);
    EXPECT_FALSE(layout.modules[0].crc_ok);
  }
}

// Seeded damage: random bytes of the regions and the maps changed, modules cut, lengths
// changed.  Whatever the walk meets, the layout tells the listing's every line.
TEST(Layout, TheListingAndTheLayoutAgreeOnDamagedImages) {
  const Bytes base = busy_image();
  std::mt19937 random(20261213);
  int checked = 0;
  int with_problems = 0;
  lzh::Decoder decoder;
  for (int round = 0; round < 400; ++round) {
    Bytes bytes = base;
    const int changes = 1 + static_cast<int>(random() % 8);
    for (int k = 0; k < changes; ++k) {
      // Mostly inside the chains of main region 0 and boot region 0, sometimes anywhere
      // in the maps' part of the window.
      std::uint32_t window_offset = 0;
      switch (random() % 4) {
        case 0: window_offset = L::main0_start + random() % 64; break;
        case 1: window_offset = L::main0_start + random() % 0x3000; break;
        case 2: window_offset = L::boot0_start + random() % 0x400; break;
        default: window_offset = 0xE2700 + random() % 0x1000; break;
      }
      bytes[window_offset] = static_cast<std::uint8_t>(random());
    }
    Image image;
    if (Image::load(bytes, image) != LoadStatus::loaded) continue;
    const Layout layout = describe_image(image, decoder);
    const std::string listing = listing_of(image);
    ASSERT_EQ(listing_from_layout(layout), listing) << "round " << round;
    ++checked;
    with_problems += layout.problems.empty() ? 0 : 1;
  }
  EXPECT_GT(checked, 300);
  EXPECT_GT(with_problems, 100);
}

// Every document written from the layouts above (and a manifest) is valid against the
// schema (tools/validate_layout.py, with Debian's python3-jsonschema).
TEST(Layout, DocumentsAreValidAgainstTheSchema) {
#if defined(_WIN32)
  GTEST_SKIP() << "not on Windows: the validator is a Python program of the build machine";
#else
  testimg::ScratchDir dir;
  std::vector<std::string> names;
  std::mt19937 random(7);
  lzh::Decoder decoder;
  const Bytes base = busy_image();
  for (int i = 0; i < 40; ++i) {
    Bytes bytes = base;
    for (int k = 0; k < i % 5; ++k) bytes[L::main0_start + random() % 0x3000] = static_cast<std::uint8_t>(random());
    Image image;
    if (Image::load(bytes, image) != LoadStatus::loaded) continue;
    const Layout layout = describe_image(image, decoder);
    std::vector<std::string> files;
    for (std::size_t m = 0; m < layout.modules.size(); ++m) files.push_back(m % 2 ? "" : "m" + std::to_string(m));
    const std::string name = "doc" + std::to_string(i) + ".json";
    dir.write_text(name,
                   layout_json(layout, i % 2 ? "st\xE9n.bin" : "stn.bin", sha256(bytes), i % 3 ? nullptr : &files));
    names.push_back(dir.file(name));
  }
  std::string command = std::string(OPTMIX_SOURCE_DIR) + "/tools/validate_layout.py";
  for (const std::string& n : names) command += " '" + n + "'";
  EXPECT_EQ(std::system(command.c_str()), 0);
#endif
}

TEST(Layout, NamesThatAreNotUtf8AreWrittenByteForByteAsCodePoints) {
  const Image image = loaded(busy_image());
  lzh::Decoder decoder;
  const Layout layout = describe_image(image, decoder);
  const std::string doc = layout_json(layout, "st\xE9n-\xC3\xA9.bin", Sha256{});
  EXPECT_NE(doc.find("\"name\":\"st\xC3\xA9n-\xC3\x83\xC2\xA9.bin\""), std::string::npos) << doc.substr(0, 200);
  const std::string utf8 = layout_json(layout, "st\xC3\xA9n.bin", Sha256{});
  EXPECT_NE(utf8.find("\"name\":\"st\xC3\xA9n.bin\""), std::string::npos);
}
