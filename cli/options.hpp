// The long options a command line may begin with, before the image: the interface for
// scripts (a check, the layout as JSON, dry and strict runs, backups, the manifest round
// trip), help and version.  The pairs after the image keep their grammar.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace optmix::cli {

struct Options {
  bool help = false;
  bool version = false;
  bool check = false;                      // --check: every map, region, chain and module; exit 2 on a problem
  bool json = false;                       // --json: the layout document on standard output
  bool dry_run = false;                    // --dry-run: the run as usual, nothing written
  bool strict = false;                     // --strict: a pair not carried out ends the run, exit 3
  bool backup = false;                     // --backup: the image's previous bytes kept as IMAGE.bak
  std::optional<std::string> extract_all;  // --extract-all DIR
  std::optional<std::string> apply;        // --apply MANIFEST
  std::size_t operands = 0;                // index of the first argument after the options
};

// Reads the options at the start of `args` (every argument that begins with "--", and
// "-h"; "--" ends them).  False, with the reason ("unknown option '--foo'", "--apply
// needs a manifest", "--check and --apply cannot be combined"), for a bad one.
bool parse_options(const std::vector<std::string>& args, Options& options, std::string& reason);

// The text of --help: both grammars, the options, examples and the exit codes.
const char* help_text();

// The lines of --version: "optmix X.Y.Z", then what it was built with.
std::string version_text();

}  // namespace optmix::cli
