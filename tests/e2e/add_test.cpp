// Adding modules through the real binary: the routes of the add path, insertion into
// empty and partly filled regions, replacement, overflow to the next region, growth of a
// packed-map region, and the refused inputs.  Each case checks stdout, stderr, the exit
// code, the working files and the image bytes.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>

#include "tests/e2e/e2e_support.hpp"

using e2e::Bytes;
using e2e::chain;
using e2e::ChainModule;
using L = testimg::StandardLayout;
using testimg::ImageBuilder;
using testimg::RunResult;

namespace {

// The image "stn.bin" and the inputs of one case, with checks of what an add left.
struct Workspace : e2e::Workspace {
  using e2e::Workspace::Workspace;

  // Extracts the module of `item` with the binary and returns its bytes.
  Bytes extracted(const std::vector<std::string>& item) const {
    // The item words are copied and "extract check.out" appended. check.out is removed before
    // returning, so the directory-listing checks in each test never see it, whether they run
    // before or after an extraction.
    std::vector<std::string> args = item;
    args.insert(args.end(), {"extract", "check.out"});
    const RunResult r = run(args);
    EXPECT_EQ(r.status, 0) << r.out;
    // If the binary wrote no file, the result is empty, so the caller's comparison fails instead
    // of a missing file being read.
    Bytes out = dir.exists("check.out") ? dir.read("check.out") : Bytes{};
    std::filesystem::remove(dir.file("check.out"));
    return out;
  }
  // Every byte outside [start, end) is as it was.
  void expect_unchanged_outside(std::uint32_t start, std::uint32_t end) const {
    const Bytes now = image();
    ASSERT_EQ(now.size(), original.size());
    // The image is placed so that it ends at window offset 0x100000, and base is the window offset
    // of its first byte. A 256 KiB image (0x40000) gives base 0xC0000. Because the sizes were
    // checked to be equal, old and new share the same base.
    const std::uint32_t base = 0x100000 - static_cast<std::uint32_t>(now.size());
    for (std::uint32_t p = base; p < 0x100000; ++p)
      if ((p < start || p >= end) && now[p - base] != original[p - base]) {
        // Only the first changed byte is reported, which keeps a badly damaged image from flooding
        // the test output.
        ADD_FAILURE() << "byte at window offset " << std::hex << p << " changed";
        return;
      }
  }
  // The region [from, end) holds only erased bytes.
  void expect_erased(std::uint32_t from, std::uint32_t end) const {
    // window_bytes takes window offsets, not file offsets. An erased region reads back as all
    // 0xFF.
    const Bytes rest = e2e::window_bytes(image(), from, end);
    EXPECT_EQ(rest, Bytes(rest.size(), 0xFF));
  }
};

// The module `m` is "bios.rom" plus its sum byte.
void expect_placed(const ChainModule& m, const Bytes& bios_rom) {
  // bios.rom is the module exactly as the binary built it, header included. In the image the
  // module is followed by one more byte, its sum, which is checked apart from the rest.
  EXPECT_EQ(m.file, bios_rom);
  EXPECT_EQ(m.sum, e2e::sum8(bios_rom));
}

// add_module returns the position just past the module it wrote, so the modules are chained back
// to back starting at `at`.
ImageBuilder image_with(std::uint32_t at, const std::vector<Bytes>& modules) {
  ImageBuilder b = testimg::standard_image();
  for (const Bytes& m : modules) at = b.add_module(at, m);
  return b;
}

}  // namespace

TEST(Add, AddsUnderItemsIntoTheFirstRegionOfTheTargetGroup) {
  struct Case {
    std::vector<std::string> args;
    std::string file;
    Bytes content;
    std::uint32_t start, end;
    std::uint16_t type_id, load_offset;
    char method;
    std::vector<std::string> item;  // for extraction
  };
  // Each row gives the input, the region it must land in, and the header fields it must get.
  // Incompressible pseudo-random data and the empty file expect method '0'; compressible code or
  // text expects '5'. The extraction item sometimes differs from the add's item in letter case
  // ("/SYS" against "/sys"), so item words are matched without regard to case.
  const Case cases[] = {
      {{"/vga", "VGA.BIN"},
       "VGA.BIN",
       e2e::code_like(20000, 1),
       L::main0_start,
       L::main0_end,
       0x4013,
       0,
       '5',
       {"/vga"}},
      {{"/other", "6000:8", "ext.rom"},
       "ext.rom",
       e2e::code_like(5000, 2),
       L::main0_start,
       L::main0_end,
       0x6000,
       8,
       '5',
       {"/other", "6000:8"}},
      {{"/BOOT", "/cpucode", "cpu.bin"},
       "cpu.bin",
       e2e::code_like(3000, 3),
       L::boot0_start,
       L::boot0_end,
       0x4001,
       0,
       '5',
       {"/BOOT", "/cpucode"}},
      {{"/SYS", "sys.bin"},
       "sys.bin",
       testimg::pseudo_random(3000, 4),
       L::main0_start,
       L::main0_end,
       0x5000,
       0,
       '0',
       {"/sys"}},
      {{"/FrenchSetup", "fr.bin"},
       "fr.bin",
       e2e::text(std::string(400, 'x')),
       L::main0_start,
       L::main0_end,
       0x7002,
       0,
       '5',
       {"/frenchsetup"}},
      {{"/net", "empty.rom"}, "empty.rom", {}, L::main0_start, L::main0_end, 0x4011, 0, '0', {"/net"}},
  };
  // Each case starts from a fresh standard image and an empty directory, so the regions under test
  // begin empty.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front() + " " + c.file);
    Workspace w;
    w.dir.write(c.file, c.content);
    const RunResult r = w.run(c.args);
    ASSERT_EQ(r.status, 0) << r.out;
    const Bytes bios_rom = w.dir.read("bios.rom");
    // Standard output is exactly the one "Adding" line, which names the input and is built from
    // the bios.rom the run left.
    EXPECT_EQ(r.out, e2e::adding_line(c.file, bios_rom));
    // When the module is packed, one dot is printed per 8192 input bytes: 20000 bytes give 2 dots
    // and 400 bytes give none. For stored modules the count is compared with itself, so any number
    // passes.
    EXPECT_EQ(e2e::dots(r.err), c.method == '5' ? c.content.size() / 8192 : e2e::dots(r.err));
    // Standard error holds nothing but the dots.
    EXPECT_EQ(r.err, std::string(e2e::dots(r.err), '.'));

    const auto modules = chain(w.image(), c.start, c.end);
    ASSERT_EQ(modules.size(), 1u);
    const ChainModule& m = modules[0];
    expect_placed(m, bios_rom);
    // The region was empty, so the new module sits at its first byte.
    EXPECT_EQ(m.pos, c.start);
    EXPECT_EQ(m.type_id, c.type_id);
    EXPECT_EQ(m.load_offset, c.load_offset);
    EXPECT_EQ(m.name, c.file);
    EXPECT_EQ(m.method, c.method);
    EXPECT_EQ(m.original, c.content.size());
    // bios.rom is 27 bytes plus the name plus the packed data plus one trailing zero byte. For
    // "VGA.BIN" with 500 packed bytes that gives 27 + 7 + 500 + 1 = 535.
    EXPECT_EQ(bios_rom.size(), 27 + c.file.size() + m.packed + 1);
    EXPECT_EQ(bios_rom.back(), 0x00);
    // The rest of the region after the new module stays erased.
    w.expect_erased(c.start + m.length, c.end);
    // The add touched nothing outside the target region.
    w.expect_unchanged_outside(c.start, c.end);
    // Only bios.rom, the input and the image remain in the directory, so no temporary file
    // survives a successful add.
    EXPECT_EQ(w.dir.entries(), e2e::sorted({"bios.rom", c.file, "stn.bin"}));
    // Extracting the module gives back the input exactly, so packing and the header round-trip.
    EXPECT_EQ(w.extracted(c.item), c.content);
  }
}

TEST(Add, AppendsAfterTheModulesOfAPartlyFilledRegion) {
  const Bytes a = testimg::stored_module("A.ROM", 0x4011, Bytes(100, 0xA1));
  const Bytes b = testimg::stored_module("B.ROM", 0x4012, Bytes(50, 0xB2));
  // A and B are stored modules chained from the region's start. The new module must come after
  // both.
  Workspace w(image_with(L::main0_start, {a, b}));
  w.dir.write("VGA.BIN", e2e::code_like(9000, 9));
  const RunResult r = w.run({"/vga", "VGA.BIN"});
  ASSERT_EQ(r.status, 0) << r.out;
  const auto modules = chain(w.image(), L::main0_start, L::main0_end);
  ASSERT_EQ(modules.size(), 3u);
  EXPECT_EQ(modules[0].file, a);
  EXPECT_EQ(modules[1].file, b);
  expect_placed(modules[2], w.dir.read("bios.rom"));
  w.expect_erased(modules[2].pos + modules[2].length, L::main0_end);
  // Only the new module's bytes changed, so A and B were neither moved nor rewritten.
  w.expect_unchanged_outside(modules[2].pos, modules[2].pos + modules[2].length);
}

// The old module carries /vga's type id 0x4013 under another name. The replacement is therefore
// found by type id, not by name.
TEST(Add, ReplacingAModuleInTheMiddleMovesTheRestDown) {
  const Bytes a = testimg::stored_module("A.ROM", 0x4011, Bytes(100, 0xA1));
  const Bytes old_vga = testimg::stored_module("OLDVGA.BIN", 0x4013, Bytes(3000, 0x33));
  const Bytes c = testimg::stored_module("C.ROM", 0x4012, Bytes(60, 0xC3));
  Workspace w(image_with(L::main0_start, {a, old_vga, c}));
  const Bytes content = e2e::code_like(12000, 5);
  w.dir.write("vga.bin", content);
  ASSERT_EQ(w.run({"/VGA", "vga.bin"}).status, 0);
  const auto modules = chain(w.image(), L::main0_start, L::main0_end);
  ASSERT_EQ(modules.size(), 3u);
  EXPECT_EQ(modules[0].file, a);
  // C moved down into the gap the old module left, and the new module went to the end of the
  // chain.
  EXPECT_EQ(modules[1].file, c);
  // The moved module keeps its sum byte.
  EXPECT_EQ(modules[1].sum, e2e::sum8(c));
  EXPECT_EQ(modules[2].name, "vga.bin");
  expect_placed(modules[2], w.dir.read("bios.rom"));
  w.expect_erased(modules[2].pos + modules[2].length, L::main0_end);
  EXPECT_EQ(w.extracted({"/vga"}), content);
}

TEST(Add, AReplacementThatDoesNotFitGoesToTheNextRegion) {
  // Region 0 is full but for 40 bytes after the old module; the new one is larger.
  ImageBuilder b = testimg::standard_image();
  // The filler's payload is 400 bytes short of 0x10000. Together with its header and the old
  // module, it leaves only a little room before the region's end.
  const Bytes filler = testimg::stored_module("FILL.BIN", 0x4011, Bytes(0x10000 - 400, 0x44));
  const Bytes old_vga = testimg::stored_module("OLD.BIN", 0x4013, Bytes(300, 0x55));
  std::uint32_t at = b.add_module(L::main0_start, filler);
  at = b.add_module(at, old_vga);
  // This checks that the prepared chain really ends inside region 0.
  ASSERT_LT(at, L::main0_end);
  Workspace w(b);
  w.dir.write("VGA.BIN", testimg::pseudo_random(2000, 6));
  const RunResult r = w.run({"/vga", "VGA.BIN"});
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.out, e2e::adding_line("VGA.BIN", w.dir.read("bios.rom")));
  const auto region0 = chain(w.image(), L::main0_start, L::main0_end);
  ASSERT_EQ(region0.size(), 2u);
  // When the new module goes to another region, the module it was meant to replace is not removed.
  EXPECT_EQ(region0[1].file, old_vga);  // the old module stays where it was
  const auto region1 = chain(w.image(), L::main1_start, L::main1_end);
  ASSERT_EQ(region1.size(), 1u);
  expect_placed(region1[0], w.dir.read("bios.rom"));
  // Region 0 is left exactly as built, old module included.
  w.expect_unchanged_outside(L::main1_start, L::main1_end);
}

TEST(Add, NoRegionWithRoomLeavesTheImageAsItWas) {
  ImageBuilder b = testimg::standard_image();
  // Both main regions are filled almost to the end, so a 1000-byte incompressible input fits in
  // neither.
  b.add_module(L::main0_start, testimg::stored_module("F0.BIN", 0x4011, Bytes(0x10000 - 200, 1)));
  b.add_module(L::main1_start, testimg::stored_module("F1.BIN", 0x4012, Bytes(0x10000 - 200, 2)));
  Workspace w(b);
  w.dir.write("VGA.BIN", testimg::pseudo_random(1000, 7));
  const RunResult r = w.run({"/vga", "VGA.BIN"});
  // Running out of space still ends with status 0. Only the printed message tells the caller that
  // nothing was written.
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, e2e::adding_line("VGA.BIN", w.dir.read("bios.rom")) + "No enough space for adding ROM.\n");
  // The image is byte-for-byte the original.
  EXPECT_EQ(w.image(), w.original);
}

TEST(Add, ChainsThatRunPastTheRegionOrHoldNoMarkerAreSkipped) {
  struct Case {
    const char* name;
    std::function<void(ImageBuilder&)> damage;
    std::string extra_out;
  };
  const Case cases[] = {
      {"module length past the region end",
       [](ImageBuilder& b) {
         Bytes m = testimg::stored_module("BIG.BIN", 0x4011, Bytes(16, 1));
         // Bytes 7 to 10 hold the packed size in little-endian order. Setting them makes the
         // module reach past any region.
         m[7] = 0x00, m[8] = 0x00, m[9] = 0x10, m[10] = 0x00;  // packed size 0x100000
         b.put(L::main0_start, m);
       },
       ""},
      {"no free-space marker before the region end",
       [](ImageBuilder& b) {
         b.add_module(L::main0_start, testimg::stored_module("F0.BIN", 0x4011, Bytes(0x10000 - 40, 1)));
         // The last 7 bytes of the region are set to zero, behind the filler's free space.
         for (std::uint32_t p = L::main0_end - 7; p < L::main0_end; ++p) b.at(p) = 0x00;
       },
       ""},
      {"a position that is neither free nor a module",
       [](ImageBuilder& b) { b.put_text(L::main0_start, "garbage, not a module"); }, "BIOS Invalid \n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ImageBuilder b = testimg::standard_image();
    // The damage is applied before the Workspace copies the image, so `original` already holds it
    // and region 0 must stay damaged.
    c.damage(b);
    Workspace w(b);
    w.dir.write("VGA.BIN", testimg::pseudo_random(500, 8));
    const RunResult r = w.run({"/vga", "VGA.BIN"});
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.out, e2e::adding_line("VGA.BIN", w.dir.read("bios.rom")) + c.extra_out);
    const auto region1 = chain(w.image(), L::main1_start, L::main1_end);
    ASSERT_EQ(region1.size(), 1u);
    expect_placed(region1[0], w.dir.read("bios.rom"));
    // Region 0 is left as damaged, and the module lands alone at region 1's start.
    w.expect_unchanged_outside(L::main1_start, L::main1_end);
  }
}

TEST(Add, APackedMapRegionGrowsDownwardsAndTheFileAtItsFront) {
  // A 256 KiB image whose region [0xC0000, 0xC4000) starts at its first byte and is
  // nearly full.
  ImageBuilder b(0x40000);
  // The map gives the region as 0xFFFC0000 to 0xFFFC4000 in 4 GiB addresses. These correspond to
  // window offsets 0xC0000 and 0xC4000, so the region starts at the file's first byte.
  b.pack_map(0x11, 0xFFFC0000, 0xFFFC4000);
  b.erase(0xC0000, 0xC4000);
  const Bytes filler = testimg::stored_module("FILL.BIN", 0x4011, Bytes(0x4000 - 300, 0x66));
  const std::uint32_t free_at = b.add_module(0xC0000, filler);
  Workspace w(b);
  const Bytes content = testimg::pseudo_random(1000, 10);  // stored: module of 1000 + 35 + 4
  w.dir.write("VGA.BIN", content);
  const RunResult r = w.run({"/vga", "VGA.BIN"});
  ASSERT_EQ(r.status, 0) << r.out;
  const Bytes bios_rom = w.dir.read("bios.rom");
  // The module's length in the image is bios.rom plus its sum byte.
  const std::uint32_t length = static_cast<std::uint32_t>(bios_rom.size() + 1);
  // h is how far the new module would run past the region's end. For example, free_at + length =
  // 0xC4120 gives h = 0x120: the file grows by 0x120 bytes at its front, and the map's start field
  // becomes 0xFFFC0000 - 0x120.
  const std::uint32_t h = free_at + length - 0xC4000;

  const Bytes now = w.image();
  // The file grew by exactly h bytes.
  ASSERT_EQ(now.size(), b.bytes.size() + h);
  // The packed map's start field was lowered by h; its end stayed.
  ImageBuilder grown(static_cast<std::uint32_t>(now.size()));
  // The grown bytes are wrapped in a builder of the new size so that le32 can read at window
  // offsets. The window base is now 0xC0000 - h.
  grown.bytes = now;
  EXPECT_EQ(grown.le32(0xFFFF0), 0xFFFC0000u - h);
  EXPECT_EQ(grown.le32(0xFFFF4), 0xFFFC4000u);
  // The file's first bytes are the moved start of the region; the new module ends at
  // the region's end.
  const auto modules = chain(now, 0xC0000 - h, 0xC4000);
  ASSERT_EQ(modules.size(), 2u);
  EXPECT_EQ(modules[0].pos, 0xC0000 - h);
  EXPECT_EQ(modules[0].file, filler);
  expect_placed(modules[1], bios_rom);
  // The new module fills the region to its last byte, so the growth left no free space.
  EXPECT_EQ(modules[1].pos + modules[1].length, 0xC4000u);
  // Everything above the region is as it was, the map's start field aside.
  Bytes above_now(now.end() - 0x3C000, now.end()), above_then(b.bytes.end() - 0x3C000, b.bytes.end());
  // Slice index 0x3C000 - 0x10 is window offset 0xFFFF0, the map's start field. Its 4 bytes are
  // copied from the old image, so that field is the only difference ignored.
  for (int i = 0; i < 4; ++i) above_now[0x3C000 - 0x10 + i] = above_then[0x3C000 - 0x10 + i];
  EXPECT_EQ(above_now, above_then);
  // And the grown image loads again and extracts the new module.
  EXPECT_EQ(w.extracted({"/vga"}), content);
}

TEST(Add, ExecutablesLoseTheirHeader) {
  for (unsigned paragraphs : {0u, 2u, 32u}) {
    SCOPED_TRACE(paragraphs);
    Workspace w;
    Bytes exe = e2e::code_like(paragraphs * 16 + 3000, paragraphs + 20);
    // In the DOS executable header, the 16-bit value at offset 8 is the header size in 16-byte
    // paragraphs.
    exe[0] = 'M', exe[1] = 'Z', exe[8] = static_cast<std::uint8_t>(paragraphs), exe[9] = 0;
    exe[2] = 0, exe[3] = 0;
    w.dir.write("Tool.exe", exe);
    const RunResult r = w.run({"/rapidup", "Tool.exe"});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, e2e::adding_line("Tool.exe", w.dir.read("bios.rom")));
    const auto modules = chain(w.image(), L::main0_start, L::main0_end);
    ASSERT_EQ(modules.size(), 1u);
    EXPECT_EQ(modules[0].name, "Tool.exe");
    // /rapidup gives type id 0x4015.
    EXPECT_EQ(modules[0].type_id, 0x4015);
    // The header is dropped only from the module. The input file itself is left as it was.
    EXPECT_EQ(w.dir.read("Tool.exe"), exe);
    EXPECT_EQ(w.dir.entries(), (std::vector<std::string>{"Tool.exe", "bios.rom", "stn.bin"}));
    // Exactly paragraphs × 16 leading bytes are dropped: 32 paragraphs remove 512 bytes, and 0
    // paragraphs keep the whole file.
    EXPECT_EQ(w.extracted({"/rapidup"}), Bytes(exe.begin() + paragraphs * 16, exe.end()));
  }
}

TEST(Add, AnExecutableHeaderPastItsEndAddsAnEmptyModule) {
  Workspace w;
  Bytes exe(100, 0x90);
  // 0x40 paragraphs make a 1024-byte header, more than the whole 100-byte file.
  exe[0] = 'M', exe[1] = 'Z', exe[8] = 0x40;  // 1 KiB of header in a 100-byte file
  w.dir.write("short.exe", exe);
  const RunResult r = w.run({"/ata", "short.exe"});
  ASSERT_EQ(r.status, 0) << r.out;
  const auto modules = chain(w.image(), L::main0_start, L::main0_end);
  ASSERT_EQ(modules.size(), 1u);
  // Nothing remains after the header, so the module is empty and stored, like the empty input of
  // the first test.
  EXPECT_EQ(modules[0].original, 0u);
  EXPECT_EQ(modules[0].method, '0');
}

TEST(Add, MergesTheAcpiTableFromItsTwoFiles) {
  for (bool executable : {true, false}) {
    SCOPED_TRACE(executable ? "executable" : "plain table file");
    Workspace w;
    Bytes exe = e2e::code_like(2000, 30);
    // A header of 4 paragraphs is 64 bytes, which are dropped from the merged table. The plain
    // file starts with 'X' and is therefore taken whole.
    if (executable)
      exe[0] = 'M', exe[1] = 'Z', exe[8] = 4, exe[9] = 0;
    else
      exe[0] = 'X';
    exe[2] = 0;
    const Bytes dsdt = e2e::code_like(1500, 31);
    w.dir.write("ACPITBL.EXE", exe);
    w.dir.write("dsdt.aml", dsdt);  // found whatever its letter case
    // A stale ACPITBL.BIN is overwritten, not prepended to or kept.
    w.dir.write_text("ACPITBL.BIN", "stale content that must not stay in front");
    const RunResult r = w.run({"/acpitbl"});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out,
              e2e::adding_line("ACPITBL.BIN", w.dir.read("bios.rom")) + "Combine ACPITBL.BIN file to stn.bin...\n");
    Bytes merged(exe.begin() + (executable ? 64 : 0), exe.end());
    merged.insert(merged.end(), dsdt.begin(), dsdt.end());
    // ACPITBL.BIN is left in the directory holding the table after its header, followed by the
    // whole of dsdt.aml.
    EXPECT_EQ(w.dir.read("ACPITBL.BIN"), merged);
    const auto modules = chain(w.image(), L::main0_start, L::main0_end);
    ASSERT_EQ(modules.size(), 1u);
    EXPECT_EQ(modules[0].name, "ACPITBL.BIN");
    // /acpitbl gives type id 0x4003, and the module takes the merged file's name.
    EXPECT_EQ(modules[0].type_id, 0x4003);
    EXPECT_EQ(w.extracted({"/acpitbl"}), merged);
  }
}

TEST(Add, InputNamesDifferingInLetterCaseNameTheSameFile) {
  Workspace w;
  const Bytes content = e2e::code_like(4000, 40);
  // The file exists only in lower case, while the command line spells it in upper case.
  w.dir.write("vga.bin", content);
  const RunResult r = w.run({"/vga", "VGA.BIN"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, e2e::adding_line("VGA.BIN", w.dir.read("bios.rom")));
  const auto modules = chain(w.image(), L::main0_start, L::main0_end);
  ASSERT_EQ(modules.size(), 1u);
  // The module is named as the command line spells the file, not as it is stored on disk.
  EXPECT_EQ(modules[0].name, "VGA.BIN");
  EXPECT_EQ(w.extracted({"/vga"}), content);
}

TEST(Add, RefusedInputs) {
  struct Case {
    const char* name;
    std::function<void(const testimg::ScratchDir&)> prepare;
    std::vector<std::string> args;
    std::string out;
    int status;
    // If true, the run reaches the image and may print more after the expected line (the last
    // case, status 0). Otherwise, output must equal the expected text exactly.
    bool image_written;
  };
  // A file that is already a packed module is refused with status 55.
  const Bytes packed = testimg::stored_module("X.BIN", 0x4013, Bytes(10, 1));
  const Case cases[] = {
      {"missing input", [](auto&) {}, {"/vga", "nofile.bin"}, "Can't open nofile.bin\n", 54, false},
      {"a directory",
       [](auto& d) { std::filesystem::create_directory(d.file("sub")); },
       {"/vga", "sub"},
       "Can't open sub\n",
       54,
       false},
      {"a packed-module file",
       [&](auto& d) { d.write("bios.rom", packed); },
       {"/logo", "bios.rom"},
       "File bios.rom is compressed.\n",
       55,
       false},
      {"any -lh file",
       [](auto& d) { d.write_text("x.lzh", "xx-lh5-"); },
       {"/sys", "x.lzh"},
       "File x.lzh is compressed.\n",
       55,
       false},
      {"missing ACPITBL.EXE", [](auto&) {}, {"/ACPITBL"}, "ACPITBL.EXE open in failure !!!\n", 54, false},
      {"ACPITBL.EXE a directory",
       [](auto& d) { std::filesystem::create_directory(d.file("ACPITBL.EXE")); },
       {"/ACPITBL"},
       "ACPITBL.EXE open in failure !!!\n",
       54,
       false},
      {"missing DSDT.AML",
       [](auto& d) {
         // Both files exist, so the refusal can come only from the missing dsdt.aml.
         d.write_text("ACPITBL.EXE", "table");
         d.write_text("ACPITBL.BIN", "table");  // made anew before the table is looked for
       },
       {"/ACPITBL"},
       "DSDT.AML open in failure !!!\n",
       54,
       false},
      {"empty ACPITBL.EXE",
       [](auto& d) { d.write("ACPITBL.EXE", {}); },
       {"/ACPITBL", "/D"},
       "Not found ACPITBL file !!!\n",
       0,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Workspace w;
    c.prepare(w.dir);
    // The directory listing is taken after preparing, so any file the run creates or deletes shows
    // up as a difference.
    const auto before = w.dir.entries();
    const RunResult r = w.run(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out.substr(0, c.out.size()), c.out);
    if (!c.image_written) {
      EXPECT_EQ(r.out, c.out);
    }
    // The image stays byte-identical even in the status-0 case.
    EXPECT_EQ(w.image(), w.original);
    // No bios.rom or ACPITBL.BIN is left behind, and the prepared files all remain.
    EXPECT_EQ(w.dir.entries(), before);
  }
}

TEST(Add, AFailedLaterPairLeavesTheImageButKeepsTheWorkingFiles) {
  Workspace w;
  w.dir.write("VGA.BIN", e2e::code_like(3000, 50));
  // "junk" after a valid pair makes the whole command line bad.
  const RunResult r = w.run({"/vga", "VGA.BIN", "junk"});
  EXPECT_EQ(r.status, 1);
  // The first pair's add ran, which is why its line was printed, but "Bad usage." follows and the
  // run ends with status 1.
  EXPECT_EQ(r.out, e2e::adding_line("VGA.BIN", w.dir.read("bios.rom")) + "Bad usage.\n");
  // The add's result was not written back to the image, while its bios.rom was kept in the
  // directory.
  EXPECT_EQ(w.image(), w.original);
  EXPECT_FALSE(w.dir.exists("TEMP01"));
}

TEST(Add, AStaleBiosRomIsNeverInserted) {
  Workspace w;
  const Bytes stale = testimg::stored_module("STALE.BIN", 0x4014, Bytes(10, 1));
  // A module from an earlier run is left as bios.rom before this run.
  w.dir.write("bios.rom", stale);
  w.dir.write_text("bad.bmp", "BM not a 640x480 picture");
  const RunResult r = w.run({"/logo256", "bad.bmp"});
  EXPECT_EQ(r.status, 0);
  // The bitmap is refused, so no module is built for /logo256.
  EXPECT_EQ(r.out,
            "Error : bad.bmp is not valid BMP with 256 Colors in 640x480 Size !\n"
            "Not found LOGO256 file !!!\n");
  EXPECT_EQ(w.image(), w.original);
  // The stale bios.rom is neither inserted into the image nor replaced.
  EXPECT_EQ(w.dir.read("bios.rom"), stale);
}
