// Damaged and unusual images through the real binary: modules running past their
// region, modules of another method in a chain, damaged region bounds, tails too short
// for a free-space marker, packed data that runs out, extract names that begin with a
// slash and /other addresses without exactly one colon.  Each case checks stdout,
// stderr, the exit code, the image bytes and the files left in the directory.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>

#include "optmix/report.hpp"
#include "tests/e2e/e2e_support.hpp"
#include "tools/support/microcode_helpers.hpp"

using e2e::Bytes;
using e2e::chain;
using e2e::Workspace;
using L = testimg::StandardLayout;
using testimg::ImageBuilder;
using testimg::RunResult;
using testimg::stored_module;

namespace {

// Module files placed one after the other, each with its sum byte, then 0xFF to `size`.
Bytes region_of(const std::vector<Bytes>& files, std::size_t size) {
  Bytes out;
  for (const Bytes& f : files) {
    const Bytes placed = testimg::with_sum_byte(f);
    out.insert(out.end(), placed.begin(), placed.end());
  }
  out.resize(size, 0xFF);
  return out;
}

ImageBuilder chained(const std::vector<Bytes>& region0) {
  ImageBuilder b = testimg::standard_image();
  std::uint32_t at = L::main0_start;
  for (const Bytes& m : region0) at = b.add_module(at, m);
  return b;
}

// One listing row, as the listing prints it.
std::string row_text(int number, const std::string& item, std::uint32_t original, std::uint32_t length,
                     const std::string& name) {
  using optmix::k_figure;
  char sizes[2][64], line[512];
  std::snprintf(sizes[0], sizeof sizes[0], "%05X(%sK)", original, k_figure(original).c_str());
  std::snprintf(sizes[1], sizeof sizes[1], "%05Xh(%sK)", length, k_figure(length).c_str());
  std::snprintf(line, sizeof line, " %2d. %-16s %-15s %-15s %s\n", number, item.c_str(), sizes[0], sizes[1],
                name.c_str());
  return line;
}

// `listed` (a region's text from e2e::listed_region) with `extra` before its totals.
std::string before_totals(std::string listed, const std::string& extra) {
  listed.insert(listed.find("\n  Total compress code space"), extra);
  return listed;
}

// A module file whose method reads "-lz5-": its length is sound, its method not ours.
Bytes foreign(const Bytes& file) {
  Bytes m = file;
  std::copy_n("-lz5-", 5, m.begin() + 2);
  unsigned sum = 0;
  for (unsigned i = 2; i < m[0] + 2u; ++i) sum += m[i];
  m[1] = static_cast<std::uint8_t>(sum);
  return m;
}

// `file` with its packed-size field set to `packed` (the header sum left as it was).
Bytes with_packed_size(Bytes file, std::uint32_t packed) {
  for (int i = 0; i < 4; ++i) file[7 + i] = static_cast<std::uint8_t>(packed >> (8 * i));
  return file;
}

const Bytes A = stored_module("A.ROM", 0x4011, Bytes(100, 0xA1));
const Bytes B = stored_module("B.ROM", 0x4012, Bytes(50, 0xB2));
const Bytes OLD_VGA = stored_module("OLD.BIN", 0x4013, Bytes(70, 0x0D));
const Bytes LZ5 = foreign(stored_module("LZ5.ROM", 0x4015, Bytes(80, 0x55)));

}  // namespace

// A module that starts inside its region but runs past its end gets its row, sizes as
// stored; "BIOS Invalid" follows it and the totals count only the modules before it.
TEST(DamagedListing, AModuleRunningPastItsRegionGetsItsRow) {
  const Bytes vga = stored_module("VGA.BIN", 0x4013, testimg::pseudo_random(100, 1));
  struct Case {
    const char* name;
    Bytes overrunning;
    std::string row;
  };
  const Case cases[] = {
      {"packed size 0x7FFFFFF0",
       with_packed_size(testimg::module_file("LONG.BIN", 0x4014, Bytes(40, 1), 0x1234, 0, '5'), 0x7FFFFFF0),
       row_text(1, "LOGO256", 0x1234, 0x80000015, "LONG.BIN")},
      {"a length that wraps to 0 in 32 bits",
       with_packed_size(testimg::module_file("huge", 0x6000, Bytes(40, 1), 0x20, 0, '5'), 0xFFFFFFDF),
       row_text(1, "Other(6000:0000)", 0x20, 0, "huge")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ImageBuilder b = testimg::one_region_image(0xC0000, 0xC1000);
    b.add_module(b.add_module(0xC0000, vga), c.overrunning);
    Workspace w(b);
    const RunResult r = w.run({"/D"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    const std::string listed =
        e2e::listed_region("Main BIOS option rom region 0", 0x1000, {{"VGA", 100, 0x88, "VGA.BIN"}});
    EXPECT_EQ(r.out, before_totals(listed, c.row + "BIOS Invalid \n"));
    EXPECT_EQ(w.image(), w.original);
    EXPECT_EQ(w.dir.entries(), std::vector<std::string>{"stn.bin"});
  }
}

// Release and replacement move the modules after the removed one as their lengths lead,
// whatever their method bytes; a length past the region end moves nothing, and a module
// running past its region is neither released nor extracted.
TEST(DamagedChain, ModulesOfAnotherMethodMoveWithTheChain) {
  const Bytes vga_content = e2e::code_like(3000, 5);
  const Bytes lz5_overlong = with_packed_size(LZ5, 0x20000);
  const Bytes vga_overlong = with_packed_size(OLD_VGA, 0x20000);
  struct Case {
    const char* name;
    std::vector<Bytes> chain;
    std::vector<std::string> args;
    std::string out;             // after the "Adding" line of an add
    std::vector<Bytes> region0;  // afterwards (the new module as "bios.rom"); empty: unchanged
    bool region1_takes_it;
  };
  const Bytes NEW;  // stands for "bios.rom"
  const Case cases[] = {
      {"release before a foreign module",
       {A, OLD_VGA, LZ5, B},
       {"/vga", "release"},
       "VGA Type 4013:0 ROM is releaseed.\n",
       {A, LZ5, B},
       false},
      {"replacement before a foreign module", {A, OLD_VGA, LZ5, B}, {"/vga", "VGA.BIN"}, "", {A, LZ5, B, NEW}, false},
      {"release before a foreign length past the region",
       {A, OLD_VGA, lz5_overlong},
       {"/vga", "release"},
       "VGA Type 4013:0 ROM can't releaseed.\n",
       {},
       false},
      {"replacement before a foreign length past the region",
       {A, OLD_VGA, lz5_overlong},
       {"/vga", "VGA.BIN"},
       "BIOS Invalid \n",
       {},
       true},
      {"release of a module running past its region",
       {A, vga_overlong},
       {"/vga", "release"},
       "VGA Type 4013:0 ROM can't releaseed.\n",
       {},
       false},
      {"extraction of a module running past its region",
       {A, vga_overlong},
       {"/vga", "extract", "x.out"},
       "VGA Type 4013:0 ROM can't extracted.\n",
       {},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Workspace w(chained(c.chain));
    w.dir.write("VGA.BIN", vga_content);
    const RunResult r = w.run(c.args);
    EXPECT_EQ(r.status, 0);
    const bool adds = c.args[1] == "VGA.BIN";
    const Bytes bios_rom = adds ? w.dir.read("bios.rom") : Bytes{};
    EXPECT_EQ(r.out, (adds ? e2e::adding_line("VGA.BIN", bios_rom) : "") + c.out);
    // Progress dots at most, and the notice of a replacement.
    std::string err = r.err;
    const std::size_t notice = err.find("VGA: replaces ");
    if (notice != std::string::npos) err.erase(notice, err.find('\n', notice) + 1 - notice);
    EXPECT_EQ(err.find_first_not_of('.'), std::string::npos) << r.err;
    std::vector<Bytes> expected = c.region0;
    std::replace(expected.begin(), expected.end(), NEW, bios_rom);
    const Bytes before = e2e::window_bytes(w.original, L::main0_start, L::main0_end);
    EXPECT_EQ(w.window(L::main0_start, L::main0_end), expected.empty() ? before : region_of(expected, 0x10000));
    const auto region1 = chain(w.image(), L::main1_start, L::main1_end);
    ASSERT_EQ(region1.size(), c.region1_takes_it ? 1u : 0u);
    if (c.region1_takes_it) {
      EXPECT_EQ(region1[0].file, bios_rom);
    }
    std::vector<std::string> files{"stn.bin", "VGA.BIN"};
    if (adds) files.push_back("bios.rom");
    EXPECT_EQ(w.dir.entries(), e2e::sorted(files));
  }
}

// Damaged region bounds: a region that reaches outside the image's bytes, or overlaps
// an area-map record or another region in use, is listed and extracted from but never
// changed; insertion says "BIOS Invalid" for it and goes on, release passes it over.
TEST(DamagedRegions, AreNeverChanged) {
  const Bytes net_content = testimg::pseudo_random(300, 6);
  const Bytes net = stored_module("NET.ROM", 0x4011, net_content);
  auto past_the_maps = [&] {  // main region 0 recorded as ending past the marker and main map
    ImageBuilder b = testimg::standard_image();
    b.main_map(L::main_map_at, L::map_word, L::main0_start, 0xE8000, 0xEF000, 0xF0000);
    b.erase(L::main0_start, L::marker_at);
    b.erase(0xEF000, 0xF0000);
    b.add_module(L::main0_start, net);
    return b;
  };
  auto below_the_image = [&] {  // a 128 KiB image whose main region 0 begins below it
    ImageBuilder b(0x20000);
    b.boot_map(L::boot_map_at, 0, 0, 0, 0, 0);
    b.marker(L::marker_at);
    b.main_map(L::main_map_at, L::map_word, 0xD8000, 0xE1000, 0xEF000, 0xF0000);
    b.erase(0xE0000, 0xE1000);
    b.erase(0xEF000, 0xF0000);
    return b;
  };
  auto overlapping = [&] {  // main regions overlapping each other
    ImageBuilder b = testimg::standard_image();
    b.main_map(L::main_map_at, L::map_word, L::main0_start, 0xD8000, L::main1_start, L::main1_end);
    b.add_module(L::main0_start, net);
    return b;
  };
  struct Case {
    const char* name;
    std::function<ImageBuilder()> build;
    std::vector<std::string> args;
    std::string out;         // after the "Adding" line of an add
    std::uint32_t taken_at;  // where the added module lands, 0 for none
  };
  const Case cases[] = {
      {"release, region past the maps",
       past_the_maps,
       {"/net", "release"},
       "NET Type 4011:0 ROM can't releaseed.\n",
       0},
      {"add, region past the maps", past_the_maps, {"/vga", "VGA.BIN"}, "BIOS Invalid \n", 0xEF000},
      {"extract, region past the maps",
       past_the_maps,
       {"/net", "extract", "net.out"},
       "NET Type 4011:0 ROM is extracted.\n",
       0},
      {"add, region below the image", below_the_image, {"/vga", "VGA.BIN"}, "BIOS Invalid \n", 0xEF000},
      {"release, overlapping regions", overlapping, {"/net", "release"}, "NET Type 4011:0 ROM can't releaseed.\n", 0},
      {"add, overlapping regions",
       overlapping,
       {"/vga", "VGA.BIN"},
       "BIOS Invalid \nBIOS Invalid \nNo enough space for adding ROM.\n",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Workspace w(c.build());
    w.dir.write("VGA.BIN", testimg::pseudo_random(400, 7));
    const RunResult r = w.run(c.args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    const bool adds = c.args[1] == "VGA.BIN";
    const Bytes bios_rom = adds ? w.dir.read("bios.rom") : Bytes{};
    EXPECT_EQ(r.out, (adds ? e2e::adding_line("VGA.BIN", bios_rom) : "") + c.out);
    Bytes expected = w.original;
    if (c.taken_at != 0) {
      const Bytes placed = testimg::with_sum_byte(bios_rom);
      std::copy(placed.begin(), placed.end(), expected.end() - (0x100000 - c.taken_at));
    }
    EXPECT_EQ(w.image(), expected);
    if (c.args[1] == "extract") {
      EXPECT_EQ(w.dir.read("net.out"), net_content);
    }
    // The image still loads.
    EXPECT_EQ(w.run({"/D"}).status, 0);
  }
}

// A chain that ends fewer than 11 bytes before its region's end has no room for a
// free-space marker: the listing ends there quietly when those bytes are erased, and no
// walk reads a marker past the region's end; the packed-map region grows from there.
TEST(DamagedTails, AnErasedTailTooShortForAMarkerIsTheChainsEnd) {
  const std::uint32_t end = 0xC0000 + 0x80 + 5;  // rapidup's 0x80 bytes, then 5 erased
  ImageBuilder b = testimg::one_region_image(0xC0000, end);
  b.add_module(0xC0000, stored_module("A.BIN", 0x4015, testimg::pseudo_random(94, 2)));
  b.put(end, Bytes(16, 0x00));  // past the region: no marker there
  Workspace w(b);
  const RunResult r = w.run({"/D"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, e2e::listed_region("Main BIOS option rom region 0", 0x85, {{"RAPIDUP", 94, 0x80, "A.BIN"}}));

  // A 256 KiB packed-map image whose region [C0000, C4000) is full but for 5 erased bytes.
  ImageBuilder p(0x40000);
  p.pack_map(0x11, 0xFFFC0000, 0xFFFC4000);
  p.erase(0xC0000, 0xC4000);
  const Bytes filler = stored_module("FILL.BIN", 0x4011, Bytes(0x4000 - 5 - 37, 0x66));
  ASSERT_EQ(p.add_module(0xC0000, filler), 0xC4000u - 5);
  Workspace g(p);
  g.dir.write("VGA.BIN", testimg::pseudo_random(500, 8));
  const RunResult add = g.run({"/vga", "VGA.BIN"});
  EXPECT_EQ(add.status, 0);
  const Bytes bios_rom = g.dir.read("bios.rom");
  EXPECT_EQ(add.out, e2e::adding_line("VGA.BIN", bios_rom));
  const std::uint32_t h = static_cast<std::uint32_t>(bios_rom.size() + 1) - 5;
  const Bytes now = g.image();
  ASSERT_EQ(now.size(), p.bytes.size() + h);
  const auto modules = chain(now, 0xC0000 - h, 0xC4000);
  ASSERT_EQ(modules.size(), 2u);
  EXPECT_EQ(modules[0].file, filler);
  EXPECT_EQ(modules[1].file, bios_rom);
  EXPECT_EQ(modules[1].pos + modules[1].length, 0xC4000u);
}

// Packed data that runs out: unpacking stops at the first item that needs bits past the
// data, keeps the bytes before it and reports a CRC error; it never writes what the
// header claims.
TEST(DamagedPackedData, UnpackingStopsWhereTheDataRunsOut) {
  {
    Workspace w(chained({A, testimg::runaway_module(0x4015)}));
    const RunResult r = w.run({"/rapidup", "extract", "out.bin"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "RAPIDUP Type 4015:0 ROM is extracted.\n");
    EXPECT_EQ(r.err, "CRC error in BOMB.BIN\n");
    EXPECT_EQ(w.dir.read("out.bin"), testimg::runaway_output());
    EXPECT_EQ(w.image(), w.original);
    EXPECT_EQ(w.dir.entries(), e2e::sorted({"out.bin", "stn.bin"}));
  }
  {
    // As a microcode module, unpacked by the listing: its few bytes hold no update.
    ImageBuilder b = testimg::one_region_image(0xC0000, 0xC1000);
    b.add_module(0xC0000, testimg::runaway_module(0x4001));
    Workspace w(b);
    const RunResult r = w.run({"/D"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "CRC error in BOMB.BIN\n");
    EXPECT_EQ(r.out,
              e2e::listed_region("Main BIOS option rom region 0", 0x1000, {{"Cpucode", 0xFFFFFFFF, 77, "BOMB.BIN"}}) +
                  mctest::MICROCODE_HEADING);
    EXPECT_EQ(w.image(), w.original);
    EXPECT_EQ(w.dir.entries(), std::vector<std::string>{"stn.bin"});
  }
}

// After "extract" the next argument is the output name unless it is an option.
TEST(ExtractNames, ANameMayBeginWithASlash) {
  const Bytes content = testimg::pseudo_random(600, 9);
  Workspace w(chained({stored_module("V.BIN", 0x4013, content), stored_module("X.ROM", 0x6000, content)}));
  const std::string absolute = w.dir.file("abs.bin");
  struct Case {
    std::vector<std::string> args;
    std::string file;
    std::string out_prefix;
  };
  const Case cases[] = {
      {{"/vga", "extract", absolute}, "abs.bin", "VGA Type 4013:0 ROM is extracted.\n"},
      {{"/other", "6000:0", "extract", absolute}, "abs.bin", "OTHER Type 6000:0 ROM is extracted.\n"},
      {{"/vga", "extract", "/D"},
       "extract.bin",
       "VGA Type 4013:0 ROM is extracted.\n\n              ******** BootBlock option rom region 0"},
      {{"/vga", "extract", "/BOOT", "/vga", "release"},
       "extract.bin",
       "VGA Type 4013:0 ROM is extracted.\nVGA Type 4013:0 ROM can't releaseed.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    const RunResult r = w.run(c.args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.substr(0, c.out_prefix.size()), c.out_prefix);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(w.dir.read(c.file), content);
    EXPECT_EQ(w.image(), w.original);
    EXPECT_EQ(w.dir.entries(), e2e::sorted({c.file, "stn.bin"}));
    std::remove(w.dir.file(c.file).c_str());
  }
}

// /other addresses: without a colon the address is packed as segment:0, so the module
// can be released and extracted under the same address; with several colons it is
// refused before anything is written.  Messages show the address as typed.
TEST(OtherAddresses, WithoutAColonMeanSegmentZeroOffsetAndSeveralColonsAreRefused) {
  const Bytes content = e2e::code_like(2000, 10);
  Workspace w(testimg::standard_image());
  w.dir.write("X.ROM", content);
  RunResult r = w.run({"/other", "6000", "X.ROM"});
  ASSERT_EQ(r.status, 0);
  const Bytes bios_rom = w.dir.read("bios.rom");
  EXPECT_EQ(r.out, e2e::adding_line("X.ROM", bios_rom));
  auto modules = chain(w.image(), L::main0_start, L::main0_end);
  ASSERT_EQ(modules.size(), 1u);
  EXPECT_EQ(modules[0].type_id, 0x6000);
  EXPECT_EQ(modules[0].load_offset, 0);
  EXPECT_EQ(modules[0].file, bios_rom);

  r = w.run({"/other", "6000", "extract", "x.out", "/D"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.substr(0, 35), "OTHER Type 6000 ROM is extracted.\n\n");
  EXPECT_NE(r.out.find(row_text(0, "Other(6000:0000)", 2000, static_cast<std::uint32_t>(bios_rom.size() + 1), "X.ROM")),
            std::string::npos);
  EXPECT_EQ(w.dir.read("x.out"), content);

  const Bytes added = w.image();
  for (const std::string& address : {std::string("6000:0:5"), std::string("1:2:3"), std::string("6000::")}) {
    SCOPED_TRACE(address);
    for (const std::string& operand : {std::string("X.ROM"), std::string("release")}) {
      r = w.run({"/other", address, operand});
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "Input parameter " + address + " error.");
      EXPECT_EQ(w.image(), added);
    }
  }

  r = w.run({"/other", "6000", "release"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "OTHER Type 6000 ROM is releaseed.\n");
  EXPECT_EQ(w.image(), w.original);
  EXPECT_EQ(w.dir.entries(), e2e::sorted({"X.ROM", "bios.rom", "stn.bin", "x.out"}));
}
