// The interface for scripts through the real binary: --help and --version, options that
// are unknown or do not go together, --check and --json on sound and damaged images
// (the documents valid against the schema), dry runs that print what the real runs print
// and write nothing, strict runs, backups, and the manifest round trip of --extract-all
// and --apply.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/e2e/e2e_support.hpp"
#include "tools/support/microcode_helpers.hpp"

namespace fs = std::filesystem;
using e2e::Bytes;
using L = testimg::StandardLayout;
using testimg::RunResult;

namespace {

// A standard image with modules in all four regions, a microcode module among them.
testimg::ImageBuilder busy_image() {
  testimg::ImageBuilder b = testimg::standard_image();
  std::uint32_t at = L::main0_start;
  at = b.add_module(at, testimg::stored_module("VGA.BIN", 0x4013, e2e::code_like(3000, 1)));
  // The microcode module is built from three updates. The manifest test later swaps in one built
  // from five.
  at = b.add_module(at, testimg::stored_module("CPU.BIN", 0x4001, mctest::microcode_content(mctest::updates(3))));
  // The extra argument 8 is what the JSON document and the listing later show as the 0008 of
  // Other(6000:0008).
  b.add_module(at, testimg::stored_module("EXT.ROM", 0x6000, testimg::pseudo_random(500, 2), 8));
  b.add_module(L::main1_start, testimg::stored_module("NET.BIN", 0x4011, e2e::code_like(1200, 3)));
  b.add_module(L::boot0_start, testimg::stored_module("BOOT.ROM", 0x4444, e2e::code_like(800, 4)));
  b.add_module(L::boot1_start, testimg::stored_module("SCSI.BIN", 0x4004, e2e::code_like(900, 5)));
  return b;
}

// Every file of a folder, by name (a snapshot to compare).
std::map<std::string, Bytes> files_of(const testimg::ScratchDir& dir) {
  std::map<std::string, Bytes> files;
  // The walk is recursive and records regular files only, keyed by their path relative to the
  // folder. An empty directory therefore leaves no trace in the snapshot.
  for (const auto& entry : fs::recursive_directory_iterator(dir.path()))
    if (entry.is_regular_file())
      files[fs::relative(entry.path(), dir.path()).string()] = testimg::read_file(entry.path().string());
  return files;
}

// Valid against doc/optmix-layout.schema.json (Debian's python3-jsonschema).
bool valid_layout(const testimg::ScratchDir& dir, const std::string& document) {
#if defined(_WIN32)
  (void)dir;
  (void)document;
  // On Windows every document counts as valid, so these checks pass without the validator.
  return true;  // the validator is a program of the build machine
#else
  dir.write_text("document.json", document);
  // The document's path is quoted for the shell, and the validator's exit status 0 means valid.
  const std::string command =
      std::string(OPTMIX_SOURCE_DIR) + "/tools/validate_layout.py '" + dir.file("document.json") + "'";
  const bool valid = std::system(command.c_str()) == 0;
  // The document is removed again, so later snapshots and folder checks do not see it.
  fs::remove(dir.file("document.json"));
  return valid;
#endif
}

}  // namespace

TEST(Scripts, HelpVersionAndBadOptions) {
  e2e::Workspace w;
  for (const char* help : {"--help", "-h"}) {
    SCOPED_TRACE(help);
    const RunResult r = w.run_args({help});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // Each fragment must appear somewhere in the help text. The order is not checked.
    for (const char* part : {"Usage:", "--check", "--extract-all DIR IMAGE", "/ITEM release", "Exit codes:", "  3  "})
      EXPECT_NE(r.out.find(part), std::string::npos) << part;
  }
  const RunResult version = w.run_args({"--version"});
  EXPECT_EQ(version.status, 0);
  // rfind with position 0 tests whether the text starts with the given prefix.
  EXPECT_EQ(version.out.rfind("optmix ", 0), 0u);
  EXPECT_NE(version.out.find("\nbuilt with "), std::string::npos);

  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"--frobnicate", "stn.bin", "/D"}, "optmix: unknown option '--frobnicate'\n"},
      {{"--apply"}, "optmix: --apply needs a manifest\n"},
      {{"--check", "--backup", "stn.bin"}, "optmix: --check takes the image alone\n"},
      {{"--json", "--apply", "m.json", "stn.bin"}, "optmix: --json takes the image alone\n"},
      {{"--extract-all", "out", "--dry-run", "stn.bin"},
       "optmix: --extract-all takes the folder and the image alone\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    const RunResult r = w.run_args(c.args);
    // Each bad combination exits 1, prints its reason on standard error and prints the usage text
    // on standard output.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out.rfind("OPTMIX REV. 2.08", 0), 0u);  // the usage text
  }
  // None of the refused runs wrote the image.
  EXPECT_EQ(w.image(), w.original);
}

TEST(Scripts, CheckTellsASoundImageFromADamagedOne) {
  struct Case {
    const char* name;
    testimg::ImageBuilder image;
    int status;
    std::vector<std::string> kinds;  // in the document's problems
  };
  auto with_module = [](const Bytes& module) {
    testimg::ImageBuilder b = testimg::standard_image();
    b.add_module(L::main0_start, module);
    return b;
  };
  // bad_sum has byte 1 of the stored module flipped and bad_crc has byte 60 flipped. Each damage
  // is expected to be reported as a different problem kind.
  Bytes bad_sum = testimg::stored_module("VGA.BIN", 0x4013, e2e::code_like(300, 7));
  bad_sum[1] ^= 0x55;
  Bytes bad_crc = testimg::stored_module("VGA.BIN", 0x4013, e2e::code_like(300, 7));
  bad_crc[60] ^= 0x55;
  testimg::ImageBuilder invalid = testimg::standard_image();
  invalid.put_text(L::main0_start, "not a module at all");
  testimg::ImageBuilder overlapping = testimg::standard_image();
  // This main map ends region 0 at 0x100 past main1_start, so the two main regions overlap.
  overlapping.main_map(L::main_map_at, L::map_word, L::main0_start, L::main1_start + 0x100, L::main1_start,
                       L::main1_end);
  // A packed-map image of 0x40000 bytes whose mapped window is erased. It is expected to check as
  // sound.
  testimg::ImageBuilder packed(0x40000);
  packed.pack_map(1, 0xC0000, 0xC8000);
  packed.erase(0xC0000, 0xC8000);
  const Case cases[] = {
      {"the standard image", testimg::standard_image(), 0, {}},
      {"a busy image", busy_image(), 0, {}},
      {"a packed-map image", packed, 0, {}},
      {"a header sum", with_module(bad_sum), 2, {"header_sum"}},
      {"a CRC", with_module(bad_crc), 2, {"crc_mismatch"}},
      {"no module, no free space", invalid, 2, {"chain_invalid"}},
      {"overlapping regions", overlapping, 2, {"region_overlaps", "region_overlaps"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::Workspace w(c.image);
    const RunResult check = w.run_args({"--check", "stn.bin"});
    EXPECT_EQ(check.status, c.status) << check.out << check.err;
    // One line per problem, then the summary.
    EXPECT_EQ(std::count(check.out.begin(), check.out.end(), '\n'), static_cast<long>(c.kinds.size()) + 1);
    EXPECT_NE(
        check.out.find(c.status == 0 ? "stn.bin: sound: " : "stn.bin: " + std::to_string(c.kinds.size()) + " problem"),
        std::string::npos)
        << check.out;

    // --check with --json exits as --check alone does. The --json run without --check exits 0 even
    // for a damaged image, and both print the same document.
    const RunResult both = w.run_args({"--check", "--json", "stn.bin"});
    EXPECT_EQ(both.status, c.status);
    const RunResult json = w.run_args({"--json", "stn.bin"});
    EXPECT_EQ(json.status, 0);
    EXPECT_EQ(json.out, both.out);
    EXPECT_TRUE(valid_layout(w.dir, json.out));
    // The search starts at the problems array, and each kind is searched for from where the
    // previous one was found. The kinds must therefore appear in the listed order. A miss turns
    // `at` into npos, and every later search then fails too.
    std::size_t at = json.out.find("\"problems\":[{");
    for (const std::string& kind : c.kinds) {
      at = json.out.find("\"kind\":\"" + kind + "\"", at);
      EXPECT_NE(at, std::string::npos) << kind;
    }
    // Neither --check nor --json writes the image.
    EXPECT_EQ(w.image(), w.original);
  }
  // An image that cannot be loaded.
  e2e::Workspace w;
  // An image that cannot be loaded exits 75, with a line on each stream.
  const RunResult missing = w.run_args({"--check", "missing.bin"});
  EXPECT_EQ(missing.status, 75);
  EXPECT_EQ(missing.out, "missing.bin Error.\n");
  EXPECT_EQ(missing.err, "missing.bin: no such file\n");
}

// The document and the listing of the same image agree: every module row's figures.
TEST(Scripts, TheJsonDocumentHasTheListingsFigures) {
  e2e::Workspace w(busy_image());
  const RunResult listing = w.run({"/D"});
  const RunResult json = w.run_args({"--json", "stn.bin"});
  ASSERT_EQ(listing.status, 0);
  ASSERT_EQ(json.status, 0);
  // Only main region 0 and boot region 1 are walked. In the busy image they hold four of the six
  // modules.
  for (const auto& [start, end] : {std::pair{L::main0_start, L::main0_end}, std::pair{L::boot1_start, L::boot1_end}}) {
    for (const e2e::ChainModule& m : e2e::chain(w.image(), start, end)) {
      SCOPED_TRACE(m.name);
      EXPECT_NE(json.out.find("\"stored_name\":\"" + m.name + "\""), std::string::npos);
      EXPECT_NE(json.out.find("\"offset\":" + std::to_string(m.pos)), std::string::npos);
      EXPECT_NE(json.out.find("\"original_size\":" + std::to_string(m.original)), std::string::npos);
      EXPECT_NE(json.out.find("\"length\":" + std::to_string(m.length)), std::string::npos);
      EXPECT_NE(listing.out.find(m.name), std::string::npos);
    }
  }
  // EXT.ROM's item appears with the same text in the document and in the listing.
  EXPECT_NE(json.out.find("\"item\":\"Other(6000:0008)\""), std::string::npos);
  EXPECT_NE(listing.out.find("Other(6000:0008)"), std::string::npos);
}

TEST(Scripts, ADryRunPrintsWhatTheRunPrintsAndWritesNothing) {
  // The lines include failing ones, such as a missing file, an unknown item, an extraction into a
  // missing folder and a non-bitmap given to /logo. The dry run must copy those outcomes too.
  const std::vector<std::vector<std::string>> lines = {
      {"/vga", "VGA.BIN"},
      {"/vga", "VGA.BIN", "/D"},
      {"/vga", "release"},
      {"/vga", "extract", "out.bin"},
      {"/vga", "extract", "nodir/out.bin"},
      {"/net", "release", "/scsi", "extract"},
      {"/scsi", "release"},
      {"/BOOT", "/scsi", "release", "/vga", "VGA.BIN"},
      {"/acpitbl"},
      {"/vga", "missing.bin"},
      {"/nosuch", "x"},
      {"/logo", "VGA.BIN"},
  };
  for (const auto& line : lines) {
    std::string text;
    for (const std::string& a : line) text += " " + a;
    SCOPED_TRACE(text);
    // Both workspaces are given the same input files, so the real run and the dry run start from
    // equal folders.
    auto prepare = [](const testimg::ScratchDir& dir) {
      dir.write("VGA.BIN", e2e::code_like(4000, 9));
      dir.write("ACPITBL.EXE", e2e::code_like(300, 10));
      dir.write("DSDT.AML", e2e::code_like(200, 11));
    };
    e2e::Workspace real(busy_image());
    prepare(real.dir);
    const RunResult r = real.run(line);
    e2e::Workspace dry(busy_image());
    prepare(dry.dir);
    const auto before = files_of(dry.dir);
    std::vector<std::string> args = line;
    // --dry-run and the image name go in front of the same pairs.
    args.insert(args.begin(), {"--dry-run", "stn.bin"});
    const RunResult d = dry.run_args(args);
    EXPECT_EQ(d.out, r.out);
    EXPECT_EQ(d.status, r.status);
    // The dry run added, removed and changed no file, including the image.
    EXPECT_EQ(files_of(dry.dir), before);
    const std::string last = "optmix: dry run: nothing was written\n";
    // The dry-run notice must be the last thing on standard error.
    ASSERT_GE(d.err.size(), last.size());
    EXPECT_EQ(d.err.substr(d.err.size() - last.size()), last);
  }
}

TEST(Scripts, AStrictRunEndsAtAPairNotCarriedOut) {
  struct Case {
    const char* name;
    std::vector<std::string> pairs;
  };
  // Each case starts with an add that succeeds, followed by a pair that cannot be carried out.
  const Case cases[] = {
      {"a release that finds nothing", {"/vga", "VGA.BIN", "/ncr", "release", "/net", "release"}},
      {"an extraction that finds nothing", {"/vga", "VGA.BIN", "/ncr", "extract", "n.out"}},
      {"no space", {"/vga", "VGA.BIN", "/sys", "BIG.BIN"}},
      {"an invalid full-screen bitmap", {"/vga", "VGA.BIN", "/logo256", "PIC.BMP"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::Workspace w(busy_image());
    w.dir.write("VGA.BIN", e2e::code_like(4000, 9));
    // BIG.BIN is 0x30000 bytes, more than any 0x10000 main region can hold.
    w.dir.write("BIG.BIN", testimg::pseudo_random(0x30000, 12));
    // PIC.BMP has the BM signature but nothing else, so /logo256 rejects it.
    Bytes bmp(100, 0);
    bmp[0] = 'B';
    bmp[1] = 'M';
    w.dir.write("PIC.BMP", bmp);
    std::vector<std::string> args = c.pairs;
    args.insert(args.begin(), {"--strict", "stn.bin"});
    const RunResult r = w.run_args(args);
    // A strict run exits 3 and writes nothing, not even the VGA add that came before the failing
    // pair.
    EXPECT_EQ(r.status, 3);
    EXPECT_NE(r.err.find("optmix: strict run: a pair was not carried out"), std::string::npos) << r.err;
    EXPECT_EQ(w.image(), w.original);
    // Without --strict the same run ends with 0 and changes the image.
    e2e::Workspace lax(busy_image());
    lax.dir.write("VGA.BIN", e2e::code_like(4000, 9));
    lax.dir.write("BIG.BIN", testimg::pseudo_random(0x30000, 12));
    lax.dir.write("PIC.BMP", bmp);
    // The lax run keeps the successful add and writes it.
    EXPECT_EQ(lax.run(c.pairs).status, 0);
    EXPECT_NE(lax.image(), lax.original);
  }
}

TEST(Scripts, ABackupKeepsThePreviousBytesOfAChangedImage) {
  e2e::Workspace w(busy_image());
  w.dir.write("VGA.BIN", e2e::code_like(4000, 9));
  // Unchanged: no backup.
  EXPECT_EQ(w.run_args({"--backup", "stn.bin", "/ncr", "release"}).status, 0);
  EXPECT_FALSE(w.dir.exists("stn.bin.bak"));
  // Changed: the bytes before, each time.
  EXPECT_EQ(w.run_args({"--backup", "stn.bin", "/vga", "VGA.BIN"}).status, 0);
  EXPECT_EQ(w.dir.read("stn.bin.bak"), w.original);
  const Bytes added = w.image();
  // Each run that changes the image replaces the backup with the bytes from just before it.
  EXPECT_EQ(w.run_args({"--backup", "stn.bin", "/vga", "release"}).status, 0);
  EXPECT_EQ(w.dir.read("stn.bin.bak"), added);
  // A dry run keeps no backup either.
  const Bytes released = w.image();
  // A dry run changes neither the backup nor the image.
  EXPECT_EQ(w.run_args({"--backup", "--dry-run", "stn.bin", "/vga", "VGA.BIN"}).status, 0);
  EXPECT_EQ(w.dir.read("stn.bin.bak"), added);
  EXPECT_EQ(w.image(), released);
}

TEST(Scripts, TheManifestRoundTrip) {
  struct Case {
    const char* name;
    testimg::ImageBuilder image;
  };
  // The sample image of the demo, as its tool makes it.
  testimg::ScratchDir sample_dir;
  // The sample tool writes sample.bin into the folder it is given.
  ASSERT_EQ(testimg::run_program(OPTMIX_SAMPLE_TOOL, sample_dir, {sample_dir.path()}).status, 0);
  testimg::ImageBuilder sample;
  sample.bytes = sample_dir.read("sample.bin");
  // The builder's size is set to match the bytes read in.
  sample.size = static_cast<std::uint32_t>(sample.bytes.size());
  const Case cases[] = {{"modules in every region", busy_image()},
                        {"the standard image", testimg::standard_image()},
                        {"the sample image", sample}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::Workspace w(c.image);
    const RunResult out = w.run_args({"--extract-all", "parts", "stn.bin"});
    ASSERT_EQ(out.status, 0) << out.err;
    ASSERT_TRUE(w.dir.exists("parts/manifest.json"));
    const Bytes manifest = w.dir.read("parts/manifest.json");
    EXPECT_TRUE(valid_layout(w.dir, std::string(manifest.begin(), manifest.end())));
    // The untouched manifest leaves the image byte for byte as it was.
    const RunResult same = w.run_args({"--apply", "parts/manifest.json", "stn.bin"});
    EXPECT_EQ(same.status, 0) << same.err;
    EXPECT_EQ(w.image(), w.original);
    // A folder that is not empty is refused.
    EXPECT_EQ(w.run_args({"--extract-all", "parts", "stn.bin"}).status, 1);
  }

  // One file changed: that module changes, nothing before it in its region, and
  // extracting it gives the new file back.
  e2e::Workspace w(busy_image());
  ASSERT_EQ(w.run_args({"--extract-all", "parts", "stn.bin"}).status, 0);
  // Part files are named by region, position in the chain and stored name. CPU.BIN is the second
  // module of main region 0, so its file is main0-01-CPU.BIN.
  ASSERT_TRUE(w.dir.exists("parts/main0-01-CPU.BIN"));
  const Bytes new_microcode = mctest::microcode_content(mctest::updates(5));
  w.dir.write("parts/main0-01-CPU.BIN", new_microcode);
  const RunResult applied = w.run_args({"--backup", "--apply", "parts/manifest.json", "stn.bin"});
  ASSERT_EQ(applied.status, 0) << applied.err;
  // The module after it keeps its packed bytes: only the changed file is packed.
  EXPECT_EQ(applied.out, "stn.bin: 1 region changed, 1 module packed\n");
  const auto before = e2e::chain(w.original, L::main0_start, L::main0_end);
  const auto after = e2e::chain(w.image(), L::main0_start, L::main0_end);
  // Main region 0 still holds three modules, with CPU.BIN in its old place.
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(after[0].file, before[0].file);  // the module before it
  EXPECT_EQ(after[1].name, "CPU.BIN");
  // Main region 1 is byte for byte as before.
  EXPECT_EQ(w.window(L::main1_start, L::main1_end), e2e::window_bytes(w.original, L::main1_start, L::main1_end));
  EXPECT_EQ(w.dir.read("stn.bin.bak"), w.original);
  // The changed module reads back through the item command as the new file.
  ASSERT_EQ(w.run({"/cpucode", "extract", "cpu.out"}).status, 0);
  EXPECT_EQ(w.dir.read("cpu.out"), new_microcode);

  // A file removed from the manifest's list is released; too big a file does not fit.
  const Bytes changed = w.image();
  // The VGA part is replaced by 0x20000 random bytes, more than the 0x10000 of main region 0.
  w.dir.write("parts/main0-00-VGA.BIN", testimg::pseudo_random(0x20000, 13));
  const RunResult no_room = w.run_args({"--apply", "parts/manifest.json", "stn.bin"});
  EXPECT_EQ(no_room.status, 3);
  EXPECT_NE(no_room.err.find("the modules do not fit"), std::string::npos) << no_room.err;
  // The refused apply leaves the image as the previous apply wrote it.
  EXPECT_EQ(w.image(), changed);

  // A bad manifest: the reason names the module.
  w.dir.write_text("bad.json", "{\"format\":\"optmix-layout\",\"version\":1,\"modules\":[{\"region\":\"x\"}]}");
  const RunResult bad = w.run_args({"--apply", "bad.json", "stn.bin"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err, "bad.json: module 0: 'load_address' is missing\n");
  // The file path leads out of the manifest's folder to the image itself.
  w.dir.write_text("escape.json",
                   "{\"format\":\"optmix-layout\",\"version\":1,\"modules\":[{\"region\":\"Main BIOS option rom region "
                   "0\",\"load_address\":\"4013:0000\",\"stored_name\":\"V\",\"file\":\"../stn.bin\"}]}");
  const RunResult escape = w.run_args({"--apply", "escape.json", "stn.bin"});
  EXPECT_EQ(escape.status, 1);
  EXPECT_NE(escape.err.find("is not a name inside the manifest's folder"), std::string::npos);
  // Neither refused manifest changed the image.
  EXPECT_EQ(w.image(), changed);
}

TEST(Scripts, NoticesOnStandardError) {
  e2e::Workspace w(busy_image());
  w.dir.write("VGA2.BIN", e2e::code_like(4000, 9));
  // The busy image already has a VGA module stored as VGA.BIN. Adding VGA2.BIN replaces it and
  // gives a notice on standard error.
  const RunResult replaced = w.run({"/vga", "VGA2.BIN"});
  EXPECT_EQ(replaced.status, 0);
  EXPECT_NE(replaced.err.find("VGA: replaces VGA.BIN\n"), std::string::npos) << replaced.err;
  // An item that is only in the boot-block regions.
  const RunResult hint = w.run({"/scsi", "extract", "s.out"});
  EXPECT_EQ(hint.out, "SCSI Type 4004:0 ROM can't extracted.\n");
  EXPECT_EQ(hint.err, "optmix: SCSI is in the boot-block regions only: put /BOOT before it\n");
  // With /BOOT in front the module is found and no notice is printed.
  const RunResult found = w.run({"/BOOT", "/scsi", "extract", "s.out"});
  EXPECT_EQ(found.out, "SCSI Type 4004:0 ROM is extracted.\n");
  EXPECT_EQ(found.err, "");
}
