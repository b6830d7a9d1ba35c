// Command lines the tool refuses, run through the real binary: the usage text, every
// command-line error and every load failure, each with its exact output and exit code,
// and the image file byte-identical afterwards.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/scratch.hpp"
#include "tools/support/image_builder.hpp"

using testimg::Bytes;

namespace {

// The usage text goes to standard output, with no final newline, for every malformed command line
// that ends with status 1 and no more specific message.
const std::string USAGE =
    "OPTMIX REV. 2.08 Build Date Jul 15 2002\n"
    "Syntax:\n"
    "  OPTMIX InputFile [/other] [6000:0] [RomFile|Release|Extract]\n"
    "  OPTMIX InputFile [/BOOT]  [6000:0] [RomFile|Release|Extract]\n"
    "  OPTMIX InputFile [/D|logo|vga....] [RomFile|Release|Extract]\n"
    "          InputFile   : System BIOS to be added with Option ROMs\n"
    "          /D          : For display all combined ROMs informations in BIOS\n"
    "          /SYS        : Add System BIOS\n"
    "          /ncr        : Add NCR SCSI ROM to System BIOS\n"
    "          /vga        : Add onboard VGA BIOS ROM to System BIOS\n"
    "          /scsi       : Add onboard SCSI BIOS ROM to System BIOS\n"
    "          /ata        : Add onboard IDE BIOS ROM to System BIOS\n"
    "          /net        : Add onboard LAN BIOS ROM to System BIOS\n"
    "          /rapidup    : Add rapidup to System BIOS\n"
    "          /logo       : Add OEM LOGO BitMap to System BIOS\n"
    "          /logo256    : Add OEM 256 Colors 640*480 BitMap to System BIOS\n"
    "          /other      : Add special OEM ROM to System BIOS\n"
    "          /acpi       : Add ACPIBOOT to System BIOS\n"
    "          /cpucode, /epa, /acpitbl\n"
    "          RomFile     : File name of option ROM to add-in\n"
    "          Release     : Release option ROM in current system BIOS\n"
    "          Extract     : Extract option ROM to File in current system BIOS\n"
    "<<< Examples >>>\n"
    "  OPTMIX stn.bin /D\n"
    "  OPTMIX stn.bin /vga VGA.BIN\n"
    "  OPTMIX stn.bin /other 6000:0 pelixext.rom\n"
    "  OPTMIX stn.bin /epa extract";

// This text precedes the "<name> Error." line whenever a loaded file has no area map naming its
// regions.
const std::string UNKNOWN_MAP = "The Area Map is unknown.\nEither not VELK's BIOS or incorrect BIOS kernal.\n";
// This text is printed with status 52 when an item is followed by another item or /D instead of a
// file, "release" or "extract".
const std::string NO_OPERAND = "Please give the filename to be compressed.\n";

// out and status are compared exactly. err is the reason given on standard error, and an empty
// windows_err means Windows gives the same reason.
struct Case {
  std::vector<std::string> args;
  std::string out;
  int status;
  std::string err;               // the reason on standard error
  std::string windows_err = {};  // where Windows gives another reason, that one
};

}  // namespace

TEST(CommandLine, RefusedCommandLinesLeaveTheImageAsItWas) {
  // 300 characters is longer than a single path component allowed by common file systems.
  const std::string long_name(300, 'n');
  // 200 leading zeros are followed by a 'g', which is not a hex digit. The expected messages must
  // repeat the whole long text.
  const std::string long_address = std::string(200, '0') + "6g00:0";
  const std::string needs = " needs a file, 'release' or 'extract'\n";
  const std::string not_address = "' is not a load address SSSS:OOOO with a segment other than 0\n";
  // The first three cases fail before any item is read. The later ones fail on the pairs or on
  // loading the image, and each gets its own exit status: 1, 52 or 75.
  const Case cases[] = {
      {{}, USAGE, 1, ""},
      {{"stn.bin"}, USAGE, 1, "optmix: an item must follow the image\n"},
      {{"/vga"}, USAGE, 1, "optmix: the image comes first, then the pairs\n"},
      {{"stn.bin", "VGA.BIN"}, USAGE, 1, "optmix: 'VGA.BIN' is not an item\n"},
      {{"stn.bin", "/nosuch", "x"}, USAGE, 1, "optmix: '/nosuch' is not an item\n"},
      {{"stn.bin", "/vga"}, USAGE, 1, "optmix: /vga" + needs},
      {{"stn.bin", "/BOOT"}, USAGE, 1, "optmix: /BOOT must be followed by an item\n"},
      {{"stn.bin", "/other"}, USAGE, 1, "optmix: /other" + needs},
      {{"stn.bin", "/vga", "/D"}, NO_OPERAND, 52, "optmix: /vga" + needs},
      {{"stn.bin", "/vga", "/ACPITBL"}, NO_OPERAND, 52, "optmix: /vga" + needs},
      {{"stn.bin", "/other", "/D"}, NO_OPERAND, 52, "optmix: /other" + needs},
      {{"stn.bin", "/other", "6000:0"}, NO_OPERAND, 52, "optmix: /other 6000:0" + needs},
      {{"stn.bin", "/other", "6000:0", "/D"}, NO_OPERAND, 52, "optmix: /other 6000:0" + needs},
      {{"stn.bin", "/other", "60g0:0", "x.rom"}, "Input parameter 60g0:0 error.", 1, "optmix: '60g0:0" + not_address},
      {{"stn.bin", "/other", "0000:0", "x.rom"}, "Input parameter 0000:0 error.", 1, "optmix: '0000:0" + not_address},
      {{"stn.bin", "/other", ":6000", "release"}, "Input parameter :6000 error.", 1, "optmix: ':6000" + not_address},
      // the offset is hex too
      {{"stn.bin", "/other", "6000:zz", "x.rom"},
       "Input parameter 6000:zz error.",
       1,
       "optmix: '6000:zz" + not_address},
      {{"stn.bin", "/other", long_address, "x.rom"},
       "Input parameter " + long_address + " error.",
       1,
       "optmix: '" + long_address + not_address},
      {{"stn.bin", "/BOOT", "6000:0", "x.rom"},
       "Bad usage.\n",
       1,
       "optmix: nothing may follow '/BOOT' ('6000:0' is not an item)\n"},
      {{"stn.bin", "/BOOT", "/BOOT"}, "Bad usage.\n", 1, "optmix: /BOOT must be followed by an item\n"},
      {{"stn.bin", "/BOOT", "/vga"}, NO_OPERAND, 52, "optmix: /vga" + needs},
      {{"missing.bin", "/D"}, "missing.bin Error.\n", 75, "missing.bin: no such file\n"},
      // A component longer than file systems take: Windows (its long paths on) looks such a
      // name up and finds nothing.
      {{long_name, "/D"},
       long_name + " Error.\n",
       75,
       long_name + ": the name is too long\n",
       long_name + ": no such file\n"},
      {{"adir", "/D"}, "adir Error.\n", 75, "adir: not a regular file\n"},
      {{"long.bin", "/D"}, "long.bin Error.\n", 75, "long.bin: larger than 1 MiB, the most an image holds\n"},
      {{"zeros.bin", "/D"}, UNKNOWN_MAP + "zeros.bin Error.\n", 75, "zeros.bin: no area map names its regions\n"},
      {{"empty.bin", "/D"}, UNKNOWN_MAP + "empty.bin Error.\n", 75, "empty.bin: no area map names its regions\n"},
      {{"bootonly.bin", "/D"},
       UNKNOWN_MAP + "bootonly.bin Error.\n",
       75,
       "bootonly.bin: no area map names its regions\n"},
  };

  for (const Case& c : cases) {
    std::string line;
    // Each argument is cut to 40 characters in the trace so that the long names do not flood
    // failure output.
    for (const auto& a : c.args) line += " " + a.substr(0, 40);
    SCOPED_TRACE("optmix" + line);
    testimg::ScratchDir dir;
    // Every case starts from fresh files, so one case's effects cannot reach the next.
    const Bytes image = testimg::standard_image().bytes;
    dir.write("stn.bin", image);
    dir.write("x.rom", Bytes(100, 0x11));
    std::filesystem::create_directory(dir.file("adir"));
    // One byte over 1 MiB, which is too large for an image.
    Bytes long_image(0x100001, 0xFF);
    dir.write("long.bin", long_image);
    // 1 MiB of zeros holds no area map.
    dir.write("zeros.bin", Bytes(0x100000, 0));
    dir.write("empty.bin", {});
    testimg::ImageBuilder boot(0x100000);
    // This image has only a boot map. Like the all-zero and empty files, it is refused with the
    // unknown-map text.
    boot.boot_map(0xE2710, 0, 0xF0000, 0xF4000, 0, 0);
    dir.write("bootonly.bin", boot.bytes);
    // The listing is taken after all files exist, so a run that creates or removes any file fails
    // the check below.
    const auto before = dir.entries();

    const testimg::RunResult r = testimg::run_optmix(dir, c.args);
    EXPECT_EQ(r.out, c.out);
#if defined(_WIN32)
    EXPECT_EQ(r.err, c.windows_err.empty() ? c.err : c.windows_err);
#else
    EXPECT_EQ(r.err, c.err);
#endif
    EXPECT_EQ(r.status, c.status);
    // Every refused run leaves the image and the other inputs byte-identical, and the directory
    // unchanged.
    EXPECT_EQ(dir.read("stn.bin"), image);
    EXPECT_EQ(dir.read("long.bin").size(), 0x100001u);
    EXPECT_EQ(dir.read("bootonly.bin"), boot.bytes);
    EXPECT_EQ(dir.entries(), before);
  }
}
