// The command line: the walk over the option pairs of one run, each pair parsed and then
// carried out on the image in memory, and the end of the run.  Only this layer knows the
// command grammar, the messages, the exit codes and the working files.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/files.hpp"
#include "cli/options.hpp"
#include "optmix/image.hpp"
#include "optmix/items.hpp"
#include "optmix/lzh.hpp"
#include "optmix/module.hpp"

namespace optmix::cli {

// How a step of the run ends: nullopt to go on, or the exit status the run ends with
// (its messages already printed).
using Step = std::optional<int>;

inline constexpr std::size_t COPY_BUFFER_SIZE = 0x8000;

// One pair of the command line, as parsed.
struct Pair {
  enum class Action { boot, list, release, extract, add, merge };
  Action action = Action::list;
  int row = -1;               // item table row of the option
  std::uint16_t type_id = 0;  // the row's, or the segment typed after /OTHER
  std::string address;        // as the messages show it: the row's load text or the typed one
  LoadAddress load;           // the load address an add packs under
  std::string operand;        // as typed (add: the file)
  std::string extract_name;   // extraction's output
  std::size_t next = 0;       // argument index of the next pair
};

// A pair as parsed, or what the walk says when it reaches a command line that is bad there.
struct ParsedPair {
  std::optional<Pair> pair;  // nullopt: the command line is bad at this point
  std::string message;       // printed on standard output when the walk reaches it
  int status = 0;            // the exit status the run then ends with
  std::string reason;        // why, printed on standard error before the message
};

// What the pairs of a command line do, up to the first one that is bad: known before the
// image is loaded, so that the run locks and opens only what its pairs need.
struct CommandLinePlan {
  bool adds = false;     // an add or the ACPI merge: TEMP01 and bios.rom are written
  bool merges = false;   // the ACPI merge: ACPITBL.BIN is written too
  bool changes = false;  // an add, the merge or a release: the image may change
};

// The working files the pair under way created, tracked from their creation (a signal
// that ends the run removes them): removed when the run ends inside the pair, kept once
// it ended well.  Only a file that is still the one this run made is removed.  Fixed
// storage: nothing allocates when they are removed.
class CreatedFiles {
 public:
  // Where the next working file of the pair is tracked.
  platform::OwnFile& next();
  void forget_all();
  void remove_all();

 private:
  std::array<platform::OwnFile, 4> files_;
};

// Everything one run holds.
class Run {
 public:
  // Runs the tool on `args` (the image name, then the pairs) and returns the exit status.
  // An allocation that fails anywhere ends the run with "Out of memory." and status 1,
  // the image as it was and the files of the failing pair removed.
  int main(const std::vector<std::string>& args);

 private:
  std::vector<std::string> args_;  // the image name, then the pairs (after the options)
  Options options_;
  CommandLinePlan plan_;     // what the pairs do, from the whole command line
  bool carried_out_ = true;  // the pair under way did what it says (--strict)
  std::string image_name_;   // as typed
  platform::ImageFile image_file_;
  std::unique_ptr<std::uint8_t[]> loaded_;  // the image file's bytes as loaded (when it may change)
  std::size_t loaded_size_ = 0;
  Image image_;
  RegionGroup group_ = RegionGroup::main;        // only ever goes from main to boot
  int logo_palette_flag_ = 0;                    // bit 0 of window byte 0x7E05A, read once after loading
  std::unique_ptr<std::uint8_t[]> copy_buffer_;  // extraction's output goes out through it
  // The codec's objects, made when a pair first needs one (the copy buffer comes first).
  std::optional<lzh::Encoder> encoder_;
  std::optional<lzh::Decoder> decoder_;
  lzh::Encoder& encoder() { return encoder_ ? *encoder_ : encoder_.emplace(); }
  lzh::Decoder& decoder() { return decoder_ ? *decoder_ : decoder_.emplace(); }
  platform::NativeFile directory_lock_ = platform::NO_FILE;
  platform::FileError directory_lock_error_ = platform::FileError::none;  // why the directory is not locked
  double lock_timeout_ = platform::DEFAULT_LOCK_TIMEOUT_SECONDS;
  CreatedFiles created_;

  int run();
  int run_pairs();
  CommandLinePlan scan() const;
  Step lock_directory();
  Step load(const CommandLinePlan& plan);
  ParsedPair parse_pair(std::size_t at) const;
  Step carry_out(const Pair& pair);
  Step list();
  Step extract(const Pair& pair);
  Step finish();
  Step write_back();
  void release_locks();
  // Says on standard error, when a pair found nothing in the group it worked on, that the
  // item is in the boot-block regions (before /BOOT).
  void boot_hint(const Pair& pair) const;

  // The interface for scripts (cli/scripts.cpp): --check and --json, --extract-all, --apply.
  int check_or_json();
  int extract_all();
  int apply();
  // Loads the image named by args_[0] for the scripts' modes, like a run of pairs that
  // only lists (changes: like one that may change it).
  Step load_for(bool changes);

  // The working files of an add may be written: the directory is locked, and a
  // "bios.rom" that is not a packed module (the user's own file) is not in the way.
  // Otherwise the reason and the pair's failure, before anything is written.
  Step check_working_files() const;

  // The add path (cli/add.cpp).
  Step add(const Pair& pair);
  Step merge_acpi_table(const Pair& pair);
  Step pack_and_insert(const Pair& pair, std::span<const std::uint8_t> input, const std::string& shown_name,
                       const char* announce_acpi);
};

// Flushes standard output before a line goes to standard error (so that the two keep
// their order on a terminal), remembering why the first flush that failed did.
void flush_stdout();
// Why writing to standard output failed ("" when it has not): the first failure's reason.
std::string stdout_failure();

// Prints "<name>: <reason>\n" on standard error: why a file was refused or failed.
void report_file_problem(const std::string& name, const std::string& reason);
// The seconds a run waits for a lock: OPTMIX_LOCK_TIMEOUT when it is a number of seconds
// (digits, a fraction allowed), otherwise (with a notice on standard error when it is set
// to something else) the default.
double lock_timeout_from_environment();
// The reason a file error gives, such as "not a regular file".
const char* describe(platform::FileError error);
// The messages of an unpacking on standard error, or, for one the run cannot survive, its
// message on standard output and the status (1).
Step report_unpack(const UnpackResult& result);

}  // namespace optmix::cli
