// Release and extraction through the real binary, alone and mixed with /D and adds on
// one command line.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/e2e/e2e_support.hpp"

using e2e::Bytes;
using e2e::chain;
using e2e::Workspace;
using L = testimg::StandardLayout;
using testimg::ImageBuilder;
using testimg::RunResult;

namespace {

// EPA1 and EPA2 share type 0x4002, so the tests can see which module of the kind a release
// removes. A and B are the neighbours that must survive.
const Bytes A = testimg::stored_module("A.ROM", 0x4011, Bytes(100, 0xA1));
const Bytes EPA1 = testimg::stored_module("EPA1.BMP", 0x4002, Bytes(200, 0xE1));
const Bytes B = testimg::stored_module("B.ROM", 0x4012, Bytes(50, 0xB2));
const Bytes EPA2 = testimg::stored_module("EPA2.BMP", 0x4002, Bytes(70, 0xE2));

// Collects each module's file bytes in chain order, so a whole layout can be compared in one
// expectation.
std::vector<Bytes> files(const std::vector<e2e::ChainModule>& modules) {
  std::vector<Bytes> out;
  for (const auto& m : modules) out.push_back(m.file);
  return out;
}

// add_module returns the position just after the module it placed, so each region's modules are
// packed back to back from its start. Region 1 always starts afresh at main1_start.
ImageBuilder chained(const std::vector<Bytes>& region0, const std::vector<Bytes>& region1 = {}) {
  ImageBuilder b = testimg::standard_image();
  std::uint32_t at = L::main0_start;
  for (const Bytes& m : region0) at = b.add_module(at, m);
  at = L::main1_start;
  for (const Bytes& m : region1) at = b.add_module(at, m);
  return b;
}

}  // namespace

TEST(Release, RemovesTheFirstModuleOfTheKindAndClosesTheGap) {
  struct Case {
    const char* name;
    std::vector<Bytes> before;
    std::vector<std::string> args;
    std::vector<Bytes> after;
    std::string out;
  };
  const Case cases[] = {
      {"first module", {EPA1, A, B}, {"/epa", "release"}, {A, B}, "EPA Type 4002:0 ROM is releaseed.\n"},
      {"middle module", {A, EPA1, B}, {"/EPA", "Release"}, {A, B}, "EPA Type 4002:0 ROM is releaseed.\n"},
      {"last module", {A, B, EPA1}, {"/epa", "RELEASE"}, {A, B}, "EPA Type 4002:0 ROM is releaseed.\n"},
      {"second of the kind survives",
       {A, EPA1, B, EPA2},
       {"/epa", "release"},
       {A, B, EPA2},
       "EPA Type 4002:0 ROM is releaseed.\n"},
      {"twice removes both",
       {A, EPA1, B, EPA2},
       {"/epa", "release", "/epa", "release"},
       {A, B},
       "EPA Type 4002:0 ROM is releaseed.\nEPA Type 4002:0 ROM is releaseed.\n"},
      {"none of the kind", {A, B}, {"/epa", "release"}, {A, B}, "EPA Type 4002:0 ROM can't releaseed.\n"},
      {"typed address",
       {A, testimg::stored_module("X.ROM", 0x6000, Bytes(5, 1)), B},
       {"/other", "6000:0", "release"},
       {A, B},
       "OTHER Type 6000:0 ROM is releaseed.\n"},
      {"/D release takes type id FFFF",
       {A, testimg::stored_module("F.ROM", 0xFFFF, Bytes(5, 1))},
       {"/D", "release"},
       {A},
       "D Type 7000:0 ROM is releaseed.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh image built from its `before` list.
    Workspace w(chained(c.before));
    const RunResult r = w.run(c.args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    const auto modules = chain(w.image(), L::main0_start, L::main0_end);
    EXPECT_EQ(files(modules), c.after);
    // Every module left in the chain still has a stored sum that matches its file, including the
    // modules moved down by the release.
    for (const auto& m : modules) EXPECT_EQ(m.sum, e2e::sum8(m.file));
    // The end of the last module, or the region start when the chain is empty.
    const std::uint32_t end = modules.empty() ? L::main0_start : modules.back().pos + modules.back().length;
    const Bytes rest = e2e::window_bytes(w.image(), end, L::main0_end);
    // Everything from the last module to the end of the region is 0xFF. This shows the modules
    // after the removed one were moved down and the freed bytes erased.
    EXPECT_EQ(rest, Bytes(rest.size(), 0xFF));
    // A release leaves no working file in the folder.
    EXPECT_EQ(w.dir.entries(), std::vector<std::string>{"stn.bin"});
  }
}

TEST(Release, WorksOnEveryRegionOfTheTargetGroupOnly) {
  // EPA1 goes in main region 0, EPA2 in main region 1, and another copy of EPA1 in boot region 0.
  ImageBuilder b = chained({A, EPA1}, {EPA2, B});
  b.add_module(L::boot0_start, EPA1);
  Workspace w(b);
  // One release takes the EPA module out of both main regions but prints a single line. The
  // boot-region copy is untouched.
  const RunResult r = w.run({"/epa", "release"});
  EXPECT_EQ(r.out, "EPA Type 4002:0 ROM is releaseed.\n");
  EXPECT_EQ(files(chain(w.image(), L::main0_start, L::main0_end)), (std::vector<Bytes>{A}));
  EXPECT_EQ(files(chain(w.image(), L::main1_start, L::main1_end)), (std::vector<Bytes>{B}));
  EXPECT_EQ(files(chain(w.image(), L::boot0_start, L::boot0_end)), (std::vector<Bytes>{EPA1}));

  // /BOOT sends the pairs after it to the boot regions. The first release there removes the copy,
  // and the second finds nothing.
  const RunResult boot = w.run({"/BOOT", "/epa", "release", "/epa", "release"});
  EXPECT_EQ(boot.out, "EPA Type 4002:0 ROM is releaseed.\nEPA Type 4002:0 ROM can't releaseed.\n");
  EXPECT_TRUE(chain(w.image(), L::boot0_start, L::boot0_end).empty());
}

TEST(Extract, WritesTheOriginalBytesAndLeavesNoWorkingFile) {
  const Bytes content = e2e::code_like(30000, 77);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string output;
    std::string out_prefix;
  };
  const Case cases[] = {
      {"default name", {"/vga", "extract"}, "extract.bin", "VGA Type 4013:0 ROM is extracted.\n"},
      {"named file", {"/vga", "Extract", "vga.out"}, "vga.out", "VGA Type 4013:0 ROM is extracted.\n"},
      {"named file then a listing",
       {"/vga", "extract", "vga.out", "/D"},
       "vga.out",
       "VGA Type 4013:0 ROM is extracted.\n\n              ******** BootBlock option rom region 0"},
      {"default name then a listing",
       {"/vga", "extract", "/D"},
       "extract.bin",
       "VGA Type 4013:0 ROM is extracted.\n\n              ******** BootBlock option rom region 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Workspace w(testimg::standard_image());
    w.dir.write("VGA.BIN", content);
    // The module is put in through the binary first. bios.rom is then removed, so the folder check
    // below sees only the input, the output and the image.
    ASSERT_EQ(w.run({"/vga", "VGA.BIN"}).status, 0);
    std::filesystem::remove(w.dir.file("bios.rom"));
    const Bytes image = w.image();
    // A file already sits at the output name, to show that extraction replaces it.
    w.dir.write_text(c.output, "an older file that is replaced");
    const RunResult r = w.run(c.args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.substr(0, c.out_prefix.size()), c.out_prefix);
    EXPECT_EQ(w.dir.read(c.output), content);
    // Extraction never writes the image.
    EXPECT_EQ(w.image(), image);
    EXPECT_EQ(w.dir.entries(), e2e::sorted({"VGA.BIN", c.output, "stn.bin"}));
  }
}

TEST(Extract, StoredModulesFirstRegionFirstAndMissingKinds) {
  const Bytes data1 = testimg::pseudo_random(500, 1), data2 = testimg::pseudo_random(300, 2);
  // One VGA module in each main region, holding different data.
  Workspace w(chained({A, testimg::stored_module("ONE.BIN", 0x4013, data1)},
                      {testimg::stored_module("TWO.BIN", 0x4013, data2)}));
  // The module in the first region is the one extracted.
  RunResult r = w.run({"/vga", "extract", "one.out"});
  EXPECT_EQ(r.out, "VGA Type 4013:0 ROM is extracted.\n");
  EXPECT_EQ(w.dir.read("one.out"), data1);

  // Both pairs fail within one run, the run still exits 0, and neither output file is created.
  r = w.run({"/epa", "extract", "none.out", "/BOOT", "/vga", "extract", "boot.out"});
  EXPECT_EQ(r.out, "EPA Type 4002:0 ROM can't extracted.\nVGA Type 4013:0 ROM can't extracted.\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_FALSE(w.dir.exists("none.out"));
  EXPECT_FALSE(w.dir.exists("boot.out"));

  // An output name that cannot be given (missing directory) counts as not extracted.
  r = w.run({"/vga", "extract", "nodir/x.bin"});
  EXPECT_EQ(r.out, "VGA Type 4013:0 ROM can't extracted.\n");
  // The failed extraction into nodir leaves no file and no folder behind.
  EXPECT_EQ(w.dir.entries(), (std::vector<std::string>{"one.out", "stn.bin"}));
}

TEST(Mixed, ReleaseListThenAddInOneRun) {
  Workspace w(chained({A, EPA1, B}));
  w.dir.write("VGA.BIN", e2e::code_like(5000, 3));
  const RunResult r = w.run({"/epa", "release", "/D", "/vga", "VGA.BIN"});
  ASSERT_EQ(r.status, 0);
  // For A and B the listing is expected to show the stored module size plus one.
  const std::uint32_t la = static_cast<std::uint32_t>(A.size() + 1), lb = static_cast<std::uint32_t>(B.size() + 1);
  // EPA1 is missing from the listing because the release came first in the same run. VGA.BIN is
  // added after the listing, so only its adding line follows the regions.
  const std::string expected = "EPA Type 4002:0 ROM is releaseed.\n" +
                               e2e::listed_region("BootBlock option rom region 0", 0x4000, {}) +
                               e2e::listed_region("BootBlock option rom region 1", 0x2000, {}) +
                               e2e::listed_region("Main BIOS option rom region 0", 0x10000,
                                                  {{"NET", 100, la, "A.ROM"}, {"NET1", 50, lb, "B.ROM"}}) +
                               e2e::listed_region("Main BIOS option rom region 1", 0x10000, {}) +
                               e2e::adding_line("VGA.BIN", w.dir.read("bios.rom"));
  EXPECT_EQ(r.out, expected);
  const auto modules = chain(w.image(), L::main0_start, L::main0_end);
  ASSERT_EQ(modules.size(), 3u);
  EXPECT_EQ(modules[2].name, "VGA.BIN");
}

TEST(Mixed, ATrailingBootIsBadUsageAfterTheEarlierPairs) {
  Workspace w(chained({A, EPA1}));
  // /BOOT at the end has no pair after it.
  const RunResult r = w.run({"/epa", "release", "/BOOT"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "EPA Type 4002:0 ROM is releaseed.\nBad usage.\n");
  // The release was reported, yet the image is untouched: the bad usage stops the run before
  // anything is written.
  EXPECT_EQ(w.image(), w.original);
}

TEST(Mixed, ListingIgnoresItsOperandAndAddsSeeEarlierChanges) {
  Workspace w(chained({A}));
  w.dir.write("VGA.BIN", e2e::code_like(3000, 4));
  // The "foo" after /D raises no error. The listing already shows the VGA module added earlier in
  // the same run.
  const RunResult r = w.run({"/vga", "VGA.BIN", "/D", "foo"});
  ASSERT_EQ(r.status, 0);
  const Bytes bios_rom = w.dir.read("bios.rom");
  const std::string expected =
      e2e::adding_line("VGA.BIN", bios_rom) + e2e::listed_region("BootBlock option rom region 0", 0x4000, {}) +
      e2e::listed_region("BootBlock option rom region 1", 0x2000, {}) +
      e2e::listed_region("Main BIOS option rom region 0", 0x10000,
                         {{"NET", 100, static_cast<std::uint32_t>(A.size() + 1), "A.ROM"},
                          {"VGA", 3000, static_cast<std::uint32_t>(bios_rom.size() + 1), "VGA.BIN"}}) +
      e2e::listed_region("Main BIOS option rom region 1", 0x10000, {});
  EXPECT_EQ(r.out, expected);
}
