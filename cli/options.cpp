// The long options before the image, --help and --version.
#include "cli/options.hpp"

#include <algorithm>
#include <iterator>

namespace optmix::cli {

namespace {

#ifndef OPTMIX_VERSION
// Fallback when the build defines no version. help_text pastes the macro next to other literals,
// so any definition must be a string literal.
#define OPTMIX_VERSION "0.0.0"
#endif

// What the tool was built with, for --version.
std::string compiler() {
#if defined(__clang__)
  return std::string("clang ") + __clang_version__;
#elif defined(__GNUC__)
  return std::string("GCC ") + __VERSION__;
#else
  return "an unknown compiler";
#endif
}

// The first macro the compiler defines wins, so the order of the branches decides the name on a
// platform that defines more than one.
const char* system_name() {
#if defined(_WIN32)
  return "Windows";
#elif defined(__APPLE__)
  return "macOS";
#elif defined(__linux__)
  return "Linux";
#elif defined(__EMSCRIPTEN__)
  return "WebAssembly";
#else
  return "a POSIX system";
#endif
}

const char* processor() {
#if defined(__x86_64__) || defined(_M_X64)
  return "x86-64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  return "ARM64";
#elif defined(__i386__)
  return "x86";
#else
  return "this processor";
#endif
}

// The options that stand alone.
struct Flag {
  // One table can set any of the stand-alone flags because each entry holds a pointer to a bool
  // member of Options.
  const char* name;
  bool Options::*member;
};
// "-h" and "--help" both set help. A flag given twice is simply set to true again.
constexpr Flag FLAGS[] = {
    {"-h", &Options::help},         {"--help", &Options::help},     {"--version", &Options::version},
    {"--check", &Options::check},   {"--json", &Options::json},     {"--dry-run", &Options::dry_run},
    {"--strict", &Options::strict}, {"--backup", &Options::backup},
};

}  // namespace

// Resets options, so nothing from an earlier call survives. An argument that does not begin with
// "--" ends the scan, and so does "-h" unless it matches the table. A single-dash word such as
// "-x" therefore becomes the first operand.
bool parse_options(const std::vector<std::string>& args, Options& options, std::string& reason) {
  options = Options{};
  std::size_t at = 0;
  // Takes the argument after the option and advances at past it, so the loop's ++at goes on from
  // the next one. {"--apply","m.json","img"} gives apply "m.json" and operands 2. "--apply" as the
  // last argument fails with "--apply needs a manifest".
  auto value = [&](const std::string& option, const char* what, std::optional<std::string>& into) {
    if (at + 1 >= args.size()) {
      reason = option + " needs " + what;
      return false;
    }
    into = args[++at];
    return true;
  };
  for (; at < args.size(); ++at) {
    const std::string& a = args[at];
    // "--" is consumed and ends the options, so an image whose name begins with "--" can follow
    // it: {"--","--x"} gives operands 1.
    if (a == "--") {
      ++at;
      break;
    }
    const auto flag = std::find_if(std::begin(FLAGS), std::end(FLAGS), [&](const Flag& f) { return a == f.name; });
    if (flag != std::end(FLAGS)) {
      options.*(flag->member) = true;
    } else if (a == "--extract-all") {
      if (!value(a, "a folder", options.extract_all)) return false;
    } else if (a == "--apply") {
      if (!value(a, "a manifest", options.apply)) return false;
    } else if (a.rfind("--", 0) == 0) {
      reason = "unknown option '" + a + "'";
      return false;
    } else {
      // The first operand is not consumed, so at stays on it.
      break;
    }
  }
  // Holds an index into args, the first argument after the options, not a count of operands.
  options.operands = at;
  // What may be combined: --check with --json; --dry-run, --strict and --backup with a
  // run of pairs or --apply.
  const bool reading = options.check || options.json;
  const bool changing = options.dry_run || options.strict || options.backup;
  if (reading && (changing || options.extract_all || options.apply)) {
    // When both --check and --json are given, the message names --check.
    reason = std::string(options.check ? "--check" : "--json") + " takes the image alone";
    return false;
  }
  // Only the changing options and --apply are refused with --extract-all; --check and --json were
  // already caught above.
  if (options.extract_all && (changing || options.apply)) {
    reason = "--extract-all takes the folder and the image alone";
    return false;
  }
  return true;
}

const char* help_text() {
  return "optmix " OPTMIX_VERSION
         ": adds, releases, extracts and lists the modules of a BIOS image\n"
         "\n"
         "Usage:\n"
         "  optmix [--dry-run] [--strict] [--backup] IMAGE PAIR...\n"
         "  optmix --check [--json] IMAGE\n"
         "  optmix --json IMAGE\n"
         "  optmix --extract-all DIR IMAGE\n"
         "  optmix [--dry-run] [--strict] [--backup] --apply MANIFEST IMAGE\n"
         "  optmix --help | --version\n"
         "\n"
         "Pairs, carried out in order on the image (items in any letter case):\n"
         "  /ITEM FILE               add FILE as the module of ITEM (one already there is replaced)\n"
         "  /ITEM release            remove the module of ITEM from each region of the group\n"
         "  /ITEM extract [OUT]      write the module's original bytes to OUT (extract.bin)\n"
         "  /other SSSS:OOOO ...     the same for the module under a load address\n"
         "  /D                       list every module, region by region\n"
         "  /acpitbl                 add ACPITBL.EXE (its body) and DSDT.AML as one table\n"
         "  /BOOT                    the pairs after it work on the boot-block regions\n"
         "Items: /vga /scsi /scsi1 /ncr /ata /ata1 /net /net1 /vrs /vrslogo /rapidup /acpi /sys\n"
         "  /cpucode /epa /acpitbl /logo /logo256 /other, and the language modules\n"
         "  /englishpost /spanishpost /spanishsetup /frenchpost /frenchsetup /chinesepost\n"
         "  /chinesesetup /chinesefont /chinesespost /chinesessetup /chinesesfont\n"
         "  /japanesepost /japanesesetup /japanesefont /germanpost /germansetup /koreanpost\n"
         "  /koreansetup /koreanfont /italianpost /italiansetup /russianpost /russiansetup\n"
         "\n"
         "Options, before the image:\n"
         "  --check              check every map, region, chain and module (unpacked, with its\n"
         "                       CRC); one line per problem, then a summary\n"
         "  --json               the image's layout as one JSON document (optmix-layout)\n"
         "  --dry-run            carry out the run as usual but write nothing\n"
         "  --strict             a pair that is not carried out ends the run; the image stays\n"
         "  --backup             keep the image's previous bytes as IMAGE.bak when it changes\n"
         "  --extract-all DIR    write every module's original bytes and DIR/manifest.json\n"
         "  --apply MANIFEST     rebuild the regions as the manifest says, all or nothing\n"
         "\n"
         "Examples:\n"
         "  optmix stn.bin /D\n"
         "  optmix stn.bin /vga VGA.BIN\n"
         "  optmix stn.bin /other 6000:0 extract ext.rom\n"
         "  optmix --check stn.bin\n"
         "  optmix --json stn.bin > layout.json\n"
         "  optmix --backup --strict stn.bin /vga VGA.BIN /logo LOGO.BMP\n"
         "  optmix --extract-all parts stn.bin\n"
         "  optmix --apply parts/manifest.json stn.bin\n"
         "\n"
         "Exit codes:\n"
         "   0  done (pairs that could not be carried out say so and end with 0 too,\n"
         "      unless --strict)\n"
         "   1  bad usage, a fatal error, a failed write, a bad manifest, out of memory\n"
         "   2  --check or --extract-all: the image has problems\n"
         "   3  --strict: a pair was not carried out; --apply: the change does not fit\n"
         "  10  memory for the copy buffer cannot be had\n"
         "  52  an item that needs an operand has none\n"
         "  54  an input file cannot be opened\n"
         "  55  an input is already packed\n"
         "  57  a 16-colour logo larger than 640 x 480\n"
         "  75  the image cannot be loaded\n"
         "\n"
         "OPTMIX_LOCK_TIMEOUT: seconds to wait for a lock another run holds (default 30).\n";
}

// Built at run time, unlike help_text, because the compiler name is a std::string. On GCC for
// Linux x86-64 it reads "optmix <version>" and then "built with GCC <its version> for Linux
// (x86-64)".
std::string version_text() {
  return std::string("optmix " OPTMIX_VERSION "\n") + "built with " + compiler() + " for " + system_name() + " (" +
         processor() + ")\n";
}

}  // namespace optmix::cli
