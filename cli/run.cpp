// The run: start checks before the image is touched, a look at the whole command line
// (what its pairs will write), the locks, the walk over the pairs (each parsed, then
// carried out on the image in memory), and the write-back at the normal end.  The image
// file is written once, at the normal end, only when its bytes changed and the report on
// standard output was written whole; every earlier end of the run (a refusal, a fatal
// error, a failed allocation, a signal) leaves it as it was.  The current directory is
// locked only by a command line that writes working files there, and the image is opened
// for writing, with an exclusive lock, only by one that may change it.  The boot-block
// choice only ever goes from the main group to the boot group.
#include "cli/run.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "cli/console.hpp"
#include "cli/exit_codes.hpp"
#include "cli/file_names.hpp"
#include "cli/options.hpp"
#include "cli/work_files.hpp"
#include "optmix/report.hpp"

namespace optmix::cli {

namespace {

constexpr const char* USAGE_TEXT =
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

constexpr const char* LOCK_TIMEOUT_VARIABLE = "OPTMIX_LOCK_TIMEOUT";
constexpr double MAX_LOCK_TIMEOUT_SECONDS = 1e8;

int usage() {
  out_text(USAGE_TEXT);
  return EXIT_USAGE;
}

// Row named by a command-line argument "/NAME" (any letter case), or -1.
int find_option(const std::string& argument) {
  if (argument.empty() || argument[0] != '/') return -1;
  return find_item(std::string_view(argument).substr(1));
}

bool is_option(const std::string& argument) { return find_option(argument) >= 0; }

// Passes unpacked bytes to an output file, small pieces through the run's copy buffer.
class OutputSink final : public lzh::ByteSink {
 public:
  OutputSink(platform::ReplacementFile& file, std::uint8_t* buffer) : file_(file), buffer_(buffer) {}
  bool take(std::span<const std::uint8_t> piece) override {
    // A piece as large as the buffer goes out as it is: copying it first would gain nothing.
    if (held_ == 0 && piece.size() >= COPY_BUFFER_SIZE) {
      if (error_ == platform::FileError::none) error_ = file_.write(piece);
      return error_ == platform::FileError::none;
    }
    while (!piece.empty()) {
      const std::size_t n = std::min(piece.size(), COPY_BUFFER_SIZE - held_);
      std::copy_n(piece.begin(), n, buffer_ + held_);
      held_ += n;
      piece = piece.subspan(n);
      if (held_ == COPY_BUFFER_SIZE && !flush()) return false;
    }
    return true;
  }
  bool flush() {
    if (error_ == platform::FileError::none && held_ > 0) error_ = file_.write({buffer_, held_});
    held_ = 0;
    return error_ == platform::FileError::none;
  }
  platform::FileError error() const { return error_; }

 private:
  platform::ReplacementFile& file_;
  std::uint8_t* buffer_;
  std::size_t held_ = 0;
  platform::FileError error_ = platform::FileError::none;
};

// Takes every piece and keeps nothing: a dry run's unpacking.
class DiscardSink final : public lzh::ByteSink {
 public:
  bool take(std::span<const std::uint8_t>) override { return true; }
};

}  // namespace

namespace {

// The first failure to write standard output, kept for the report at the end of the run.
int stdout_errno = 0;
bool stdout_failed = false;

}  // namespace

void flush_stdout() {
  errno = 0;
  if (std::fflush(stdout) != 0 && !stdout_failed) {
    stdout_failed = true;
    stdout_errno = errno;
  }
}

std::string stdout_failure() {
  flush_stdout();
  if (!stdout_failed && !std::ferror(stdout)) return {};
  return stdout_errno != 0 ? std::strerror(stdout_errno) : "could not be written";
}

void report_file_problem(const std::string& name, const std::string& reason) {
  flush_stdout();
  err("%s: %s\n", name.c_str(), reason.c_str());
}

const char* describe(platform::FileError error) {
  using platform::FileError;
  switch (error) {
    case FileError::none: return "no error";
    case FileError::missing: return "no such file";
    case FileError::not_regular: return "not a regular file";
    case FileError::is_directory: return "a directory is in the way";
    case FileError::exists: return "the name was taken by another program";
    case FileError::denied: return "permission denied";
    case FileError::cross_device: return "on another file system";
    case FileError::busy: return "in use by another run";
    case FileError::no_space: return "no space left";
    case FileError::io: return "input/output error";
    case FileError::changed: return "changed by another program since it was loaded";
    case FileError::timed_out: return "still locked by another run or program";
    case FileError::linked: return "has several names (hard links)";
    case FileError::name_too_long: return "the name is too long";
  }
  return "input/output error";
}

Step report_unpack(const UnpackResult& result) {
  flush_stdout();
  switch (result.status) {
    case UnpackStatus::sum_error: out("Header sum error\n"); return EXIT_USAGE;
    case UnpackStatus::short_stored: out("Can't read\n"); return EXIT_USAGE;
    case UnpackStatus::bad_table: out("Bad table\n"); return EXIT_USAGE;
    case UnpackStatus::stopped: out("Unable to write\n"); return EXIT_USAGE;
    case UnpackStatus::unknown_method:
      err("Unknown method: %u\n", static_cast<unsigned>(result.header.method_digit));
      return std::nullopt;
    case UnpackStatus::no_header: return std::nullopt;
    case UnpackStatus::unpacked: break;
  }
  if (!result.crc_ok) err("CRC error in %s\n", result.header.stored_name.c_str());
  return std::nullopt;
}

double lock_timeout_from_environment() {
  const char* text = std::getenv(LOCK_TIMEOUT_VARIABLE);
  if (text == nullptr) return platform::DEFAULT_LOCK_TIMEOUT_SECONDS;
  // Digits, then at most one point and more digits.
  double seconds = 0;
  double scale = 0;  // 0 before the point, then the value of the next digit
  bool digits = false;
  bool sound = *text != '\0';
  for (const char* c = text; *c != '\0' && sound; ++c) {
    if (*c >= '0' && *c <= '9') {
      digits = true;
      if (scale == 0) {
        seconds = std::min(seconds * 10 + (*c - '0'), MAX_LOCK_TIMEOUT_SECONDS);
      } else {
        seconds += (*c - '0') * scale;
        scale /= 10;
      }
    } else if (*c == '.' && scale == 0) {
      scale = 0.1;
    } else {
      sound = false;
    }
  }
  if (sound && digits) return seconds;
  flush_stdout();
  err("optmix: %s is not a number of seconds; waiting %g seconds for a lock\n", LOCK_TIMEOUT_VARIABLE,
      platform::DEFAULT_LOCK_TIMEOUT_SECONDS);
  return platform::DEFAULT_LOCK_TIMEOUT_SECONDS;
}

platform::OwnFile& CreatedFiles::next() {
  for (platform::OwnFile& f : files_)
    if (f.path().empty()) return f;
  files_.back().release();  // more files than a pair ever makes: the last stays as it is
  return files_.back();
}

void CreatedFiles::forget_all() {
  for (platform::OwnFile& f : files_) f.release();
}

void CreatedFiles::remove_all() {
  for (platform::OwnFile& f : files_) f.remove();
}

CommandLinePlan Run::scan() const {
  CommandLinePlan plan;
  for (std::size_t at = 1;;) {
    const ParsedPair parsed = parse_pair(at);
    if (!parsed.pair) break;
    const Pair::Action action = parsed.pair->action;
    plan.adds = plan.adds || action == Pair::Action::add || action == Pair::Action::merge;
    plan.merges = plan.merges || action == Pair::Action::merge;
    plan.changes = plan.changes || plan.adds || action == Pair::Action::release;
    at = parsed.pair->next;
    if (at >= args_.size() && action != Pair::Action::boot) break;
  }
  return plan;
}

Step Run::lock_directory() {
  platform::LockWait wait;
  wait.timeout_seconds = lock_timeout_;
  wait.on_wait = [] {
    flush_stdout();
    err("Waiting for another run in this directory\n");
  };
  const platform::FileError error = platform::lock_directory(".", directory_lock_, wait);
  if (error == platform::FileError::timed_out) {
    flush_stdout();
    err("optmix: the current directory is still locked by another run or program after %g seconds; gave up (%s)\n",
        lock_timeout_, LOCK_TIMEOUT_VARIABLE);
    out("%s Error.\n", image_name_.c_str());
    return EXIT_BAD_IMAGE;
  }
  // Any other failure (a directory that may not be read, say) refuses the first pair that
  // would write a working file, and nothing before it.
  directory_lock_error_ = error;
  return std::nullopt;
}

Step Run::check_working_files() const {
  if (directory_lock_ == platform::NO_FILE) {
    const platform::FileError why =
        directory_lock_error_ == platform::FileError::none ? platform::FileError::io : directory_lock_error_;
    flush_stdout();
    err("optmix: the current directory cannot be locked for its working files: %s\n", describe(why));
    out("Can't open temporary file\n");
    return EXIT_USAGE;
  }
  // A regular, non-empty "bios.rom" that holds no packed module is the user's file.
  platform::FileInfo info;
  if (platform::info_of_path(PACKED_FILE_NAME, false, info) && info.regular && info.size > 0) {
    std::uint8_t start[5] = {};
    std::size_t got = 0;
    const bool read = platform::read_start(PACKED_FILE_NAME, start, got) == platform::FileError::none;
    if (!read || got < 5 || start[2] != '-' || start[3] != 'l' || start[4] != 'h') {
      report_file_problem(PACKED_FILE_NAME, "not a packed module; left as it is");
      out("Can't write\n");
      return EXIT_USAGE;
    }
  }
  return std::nullopt;
}

Step Run::load(const CommandLinePlan& plan) {
  try {
    copy_buffer_.reset(new std::uint8_t[COPY_BUFFER_SIZE]);  // left unzeroed: every use fills it
  } catch (const std::bad_alloc&) {
    out("Memory is not enough.\n");
    return EXIT_NO_MEMORY;
  }
  auto refuse = [&]() -> Step {
    image_file_.close();
    out("%s Error.\n", image_name_.c_str());
    return EXIT_BAD_IMAGE;
  };
  const std::string path = resolve_input_name(image_name_);
  platform::LockWait wait;
  wait.timeout_seconds = lock_timeout_;
  wait.on_wait = [&] {
    flush_stdout();
    err("Waiting for another run on %s\n", path.c_str());
  };
  // Only a command line that may change the image needs to write it.
  const platform::FileError opened = image_file_.open(path, plan.changes, wait);
  if (opened == platform::FileError::timed_out) {
    char reason[160];
    std::snprintf(reason, sizeof reason, "still locked by another run or program after %g seconds; gave up (%s)",
                  lock_timeout_, LOCK_TIMEOUT_VARIABLE);
    report_file_problem(path, reason);
  } else if (opened == platform::FileError::denied && plan.changes) {
    report_file_problem(path, "permission denied (the command line changes the image, which needs write access)");
  } else if (opened != platform::FileError::none) {
    report_file_problem(image_name_, describe(opened));
  }
  if (opened != platform::FileError::none) return refuse();

  // The working files the command line writes are rewritten and removed: never the image.
  const std::span<const char* const> written = plan.merges ? std::span<const char* const>(MERGE_WRITES)
                                               : plan.adds ? std::span<const char* const>(ADD_WRITES)
                                                           : std::span<const char* const>();
  if (const char* clash = platform::same_file_as_any(path, image_file_.info().identity, written)) {
    report_file_problem(path, std::string("the image is the working file ") + clash);
    return refuse();
  }
  if (!image_file_.info().regular) {
    report_file_problem(image_name_, describe(platform::FileError::not_regular));
    return refuse();
  }
  if (image_file_.info().size > WINDOW_SIZE) {
    report_file_problem(image_name_, "larger than 1 MiB, the most an image holds");
    return refuse();
  }
  // A command line that may change the image reads it twice, by the system: into the copy
  // kept as loaded (storage that reading fills whole, not zeroed first), then straight
  // into the window; a change made by another program in between shows at write-back,
  // which then refuses to write.  One that only lists and extracts reads it once.
  loaded_size_ = static_cast<std::size_t>(image_file_.info().size);
  if (plan.changes) {
    loaded_.reset(new std::uint8_t[loaded_size_]);
    if (image_file_.read({loaded_.get(), loaded_size_}) != platform::FileError::none) {
      report_file_problem(image_name_, describe(platform::FileError::io));
      return refuse();
    }
  }
  if (image_file_.read(image_.prepare_load(static_cast<std::uint32_t>(loaded_size_))) != platform::FileError::none) {
    report_file_problem(image_name_, describe(platform::FileError::io));
    return refuse();
  }

  // Copies that killed write-backs left beside the image are of no further use.
  image_file_.remove_stale_copies();

  switch (image_.finish_load()) {
    case LoadStatus::loaded: break;
    case LoadStatus::too_large: return refuse();
    case LoadStatus::unknown_maps:
      out("The Area Map is unknown.\n");
      out("Either not VELK's BIOS or incorrect BIOS kernal.\n");
      report_file_problem(image_name_, "no area map names its regions");
      return refuse();
  }
  logo_palette_flag_ = image_.window()[LOGO_PALETTE_OFFSET] & 1;
  group_ = image_.default_group();
  return std::nullopt;
}

ParsedPair Run::parse_pair(std::size_t at) const {
  auto bad = [](std::string message, int status, std::string reason) {
    return ParsedPair{std::nullopt, std::move(message), status, std::move(reason)};
  };
  const std::vector<std::string>& a = args_;
  auto missing_operand = [&](const std::string& option) {
    return bad("Please give the filename to be compressed.\n", EXIT_NO_OPERAND,
               "optmix: " + option + " needs a file, 'release' or 'extract'");
  };
  // A trailing /BOOT leaves no option for the next pair.
  if (at >= a.size()) return bad("Bad usage.\n", EXIT_USAGE, "optmix: /BOOT must be followed by an item");
  Pair pair;
  pair.row = find_option(a[at]);
  if (pair.row < 0) {
    const bool item_like = !a[at].empty() && a[at][0] == '/';
    return bad("Bad usage.\n", EXIT_USAGE,
               item_like ? "optmix: '" + a[at] + "' is not an item"
                         : "optmix: nothing may follow '" + a[at - 1] + "' ('" + a[at] + "' is not an item)");
  }
  const ItemEntry& item = item_table[pair.row];
  bool has_operand = at + 1 < a.size() && !is_option(a[at + 1]);
  if (!has_operand && item.kind != KIND_ACPITBL && item.kind != KIND_D && item.kind != KIND_BOOT)
    return missing_operand(a[at]);

  if (item.kind == KIND_BOOT) {
    pair.action = Pair::Action::boot;
    pair.next = at + 1;
    return ParsedPair{pair, {}, 0, {}};
  }

  if (item.kind == KIND_OTHER) {
    pair.address = a[at + 1];
    const std::optional<LoadAddress> typed = parse_load_address(pair.address);
    if (!typed || typed->segment == 0)
      return bad("Input parameter " + pair.address + " error.", EXIT_USAGE,
                 "optmix: '" + pair.address + "' is not a load address SSSS:OOOO with a segment other than 0");
    pair.type_id = typed->segment;
    pair.load = *typed;
    ++at;
    // After the address comes the operand: an item there leaves the pair without one.
    if (at + 1 >= a.size() || is_option(a[at + 1])) return missing_operand(a[at - 1] + " " + a[at]);
  } else {
    pair.address = item.load_text;
    pair.type_id = static_cast<std::uint16_t>(item.type_id);
    pair.load = parse_load_address(item.load_text).value_or(LoadAddress{});
  }

  const std::string word = has_operand ? ascii_lower(a[at + 1]) : std::string();
  pair.next = at + (has_operand ? 2 : 1);
  if (has_operand && word == "release") {
    pair.action = Pair::Action::release;
  } else if (has_operand && word == "extract") {
    pair.action = Pair::Action::extract;
    // The output name is the next argument unless it is an option: "/tmp/out.bin" is a
    // name, "/D" begins the next pair.
    pair.extract_name = DEFAULT_EXTRACT_NAME;
    if (at + 2 < a.size() && !is_option(a[at + 2])) {
      pair.extract_name = a[at + 2];
      ++pair.next;
    }
  } else if (item.kind == KIND_D) {
    pair.action = Pair::Action::list;
  } else if (has_operand) {
    pair.action = Pair::Action::add;
    pair.operand = a[at + 1];
  } else {
    pair.action = Pair::Action::merge;
  }
  return ParsedPair{pair, {}, 0, {}};
}

Step Run::carry_out(const Pair& pair) {
  const char* name = item_table[pair.row].name;
  // "%s Type %s ROM is %sed." / "can't %sed.": the operand word as typed, lower-cased.
  auto report_outcome = [&](bool done) {
    const std::string word = ascii_lower(pair.action == Pair::Action::release ? "release" : "extract");
    out(done ? "%s Type %s ROM is %sed.\n" : "%s Type %s ROM can't %sed.\n", name, pair.address.c_str(), word.c_str());
  };
  carried_out_ = true;
  switch (pair.action) {
    case Pair::Action::boot: group_ = RegionGroup::boot; return std::nullopt;
    case Pair::Action::list: return list();
    case Pair::Action::release: {
      const bool released = image_.release_module(pair.type_id, group_);
      report_outcome(released);
      if (!released) boot_hint(pair);
      carried_out_ = released;
      return std::nullopt;
    }
    case Pair::Action::extract: return extract(pair);
    case Pair::Action::add: return add(pair);
    case Pair::Action::merge: return merge_acpi_table(pair);
  }
  return std::nullopt;
}

Step Run::list() {
  for (const ListingPart& part : list_combined_modules(image_, decoder())) {
    out_text(part.text.c_str());
    if (part.microcode)
      if (const Step stop = report_unpack(*part.microcode)) return stop;
  }
  return std::nullopt;
}

Step Run::extract(const Pair& pair) {
  const std::string& output = pair.extract_name;
  auto cannot = [&]() -> Step {
    out("%s Type %s ROM can't extracted.\n", item_table[pair.row].name, pair.address.c_str());
    carried_out_ = false;
    return std::nullopt;
  };
  // The output replaces a regular file or a link of its name (the link itself), and
  // nothing else: never the image itself, a directory, a device, a pipe or a socket.
  platform::FileInfo output_info;
  const bool exists = platform::info_of_path(output, false, output_info);
  if (exists && platform::same_file(output_info.identity, image_file_.info().identity)) {
    report_file_problem(output, "the output would replace the image");
    return cannot();
  }
  if (exists && !output_info.link && !output_info.regular) {
    report_file_problem(
        output, describe(output_info.directory ? platform::FileError::is_directory : platform::FileError::not_regular));
    return cannot();
  }
  const std::optional<FoundModule> found = image_.find_module(pair.type_id, group_);
  if (!found) {
    const Step stop = cannot();
    boot_hint(pair);
    return stop;
  }

  // A dry run unpacks in memory, with every message of a real run, and writes nothing; an
  // output it could not create (its folder missing) fails as the real run would.
  if (options_.dry_run) {
    platform::FileInfo folder;
    if (!platform::info_of_path(platform::directory_of(output), true, folder) || !folder.directory) {
      report_file_problem(output, describe(platform::FileError::missing));
      return cannot();
    }
    DiscardSink nothing;
    const UnpackResult result = unpack_module(decoder(), image_.module_bytes(*found), nothing);
    if (result.status == UnpackStatus::unknown_method || result.status == UnpackStatus::no_header) {
      (void)report_unpack(result);
      return cannot();
    }
    if (const Step stop = report_unpack(result)) return stop;
    out("%s Type %s ROM is extracted.\n", item_table[pair.row].name, pair.address.c_str());
    return std::nullopt;
  }

  // The output is written beside its place and takes its name in one step.
  platform::ReplacementFile file;
  platform::FileError error = file.create_beside(output, "part", false);
  if (error != platform::FileError::none) {
    report_file_problem(output, describe(error));
    return cannot();
  }
  OutputSink sink(file, copy_buffer_.get());
  const UnpackResult result = unpack_module(decoder(), image_.module_bytes(*found), sink);
  if (result.status == UnpackStatus::unknown_method || result.status == UnpackStatus::no_header) {
    // Nothing was unpacked: no output, and a file of its name stays as it was.
    (void)report_unpack(result);
    file.discard();
    return cannot();
  }
  if (result.status == UnpackStatus::unpacked && !sink.flush()) {
    report_file_problem(output, describe(sink.error()));
    flush_stdout();
    out("Unable to write\n");
    return EXIT_USAGE;
  }
  if (result.status == UnpackStatus::stopped) report_file_problem(output, describe(sink.error()));
  if (const Step stop = report_unpack(result)) return stop;
  // A regular file replaced keeps its permission bits (read, write and execute).
  if (exists && output_info.regular && !output_info.link) error = file.set_permissions(output_info.permissions & 0777);
  if (error == platform::FileError::none) error = file.finish(nullptr, false);
  if (error != platform::FileError::none) {
    report_file_problem(output, describe(error));
    out("Unable to write\n");
    return EXIT_USAGE;
  }
  error = file.replace(false);
  if (error != platform::FileError::none) {
    report_file_problem(output, describe(error));
    return cannot();
  }
  out("%s Type %s ROM is extracted.\n", item_table[pair.row].name, pair.address.c_str());
  return std::nullopt;
}

Step Run::finish() {
  // The report must have reached standard output whole before the image is changed.
  const std::string failure = stdout_failure();
  if (!failure.empty()) {
    err("optmix: standard output: %s\n", failure.c_str());
    return EXIT_USAGE;
  }
  return write_back();
}

Step Run::write_back() {
  if (!plan_.changes) return std::nullopt;  // no pair could change the image
  if (options_.dry_run) return std::nullopt;
  const std::span<const std::uint8_t> loaded(loaded_.get(), loaded_size_);
  const std::span<const std::uint8_t> now = image_.file_bytes();
  // The image's previous bytes are kept as IMAGE.bak, whole or not at all, before it
  // changes.  (Without a backup, the write-back itself leaves an image whose bytes are
  // those loaded as it is.)
  if (options_.backup) {
    if (std::equal(now.begin(), now.end(), loaded.begin(), loaded.end())) return std::nullopt;
    const std::string backup = image_file_.target() + ".bak";
    platform::ReplacementFile copy;
    platform::FileError error = copy.create_beside(backup, "bak", false);
    if (error == platform::FileError::none) error = copy.write(loaded);
    if (error == platform::FileError::none) error = copy.finish(&image_file_.info(), true);
    if (error == platform::FileError::none) error = copy.replace(true);
    if (error != platform::FileError::none) {
      report_file_problem(image_name_ + ".bak", describe(error));
      out("Can't write %s.bak\n", image_name_.c_str());
      return EXIT_USAGE;
    }
  }
  const platform::FileError error = image_file_.write_back(now, loaded);
  if (error == platform::FileError::none) return std::nullopt;
  if (error == platform::FileError::linked) {
    // The names the image has at this moment, as the refusal saw them.
    platform::FileInfo info;
    const std::uint64_t names =
        platform::info_of_path(image_file_.target(), true, info) ? info.links : image_file_.info().links;
    report_file_problem(image_name_, "has " + std::to_string(names) + " names (hard links); it is not changed");
  } else {
    report_file_problem(image_name_, describe(error));
  }
  out("Can't write %s\n", image_name_.c_str());
  return EXIT_USAGE;
}

void Run::boot_hint(const Pair& pair) const {
  if (group_ == RegionGroup::boot || !image_.find_module(pair.type_id, RegionGroup::boot)) return;
  flush_stdout();
  err("optmix: %s is in the boot-block regions only: put /BOOT before it\n", item_table[pair.row].name);
}

void Run::release_locks() {
  image_file_.close();
  if (directory_lock_ != platform::NO_FILE) platform::close_file(directory_lock_);
  directory_lock_ = platform::NO_FILE;
}

int Run::main(const std::vector<std::string>& args) {
  try {
    args_ = args;
    return run();
  } catch (const std::bad_alloc&) {
    // The temporary files went with their owners on the way here; the working files of
    // the pair under way go now, and the image was not written.
    created_.remove_all();
    release_locks();
    flush_stdout();
    out("Out of memory.\n");
    return EXIT_USAGE;
  }
}

int Run::run() {
  // The long options before the image.
  std::string reason;
  if (!parse_options(args_, options_, reason)) {
    flush_stdout();
    err("optmix: %s\n", reason.c_str());
    return usage();
  }
  if (options_.help) {
    out_text(help_text());
    return EXIT_NORMAL;
  }
  if (options_.version) {
    out_text(version_text().c_str());
    return EXIT_NORMAL;
  }
  args_.erase(args_.begin(), args_.begin() + static_cast<std::ptrdiff_t>(options_.operands));
  lock_timeout_ = lock_timeout_from_environment();
  if (options_.check || options_.json) return check_or_json();
  if (options_.extract_all) return extract_all();
  if (options_.apply) return apply();
  const int status = run_pairs();
  // A dry run says so last.
  if (options_.dry_run) {
    flush_stdout();
    err("optmix: dry run: nothing was written\n");
  }
  return status;
}

int Run::run_pairs() {
  // Start checks: an image name and a first option that can stand alone.
  auto usage_because = [](const std::string& reason) {
    flush_stdout();
    err("optmix: %s\n", reason.c_str());
    return usage();
  };
  if (args_.empty()) return usage();
  if (args_.size() < 2)
    return usage_because(find_option(args_[0]) >= 0 ? "the image comes first, then the pairs"
                                                    : "an item must follow the image");
  const int first = find_option(args_[1]);
  if (first < 0) return usage_because("'" + args_[1] + "' is not an item");
  if (args_.size() == 2 && item_table[first].kind != KIND_ACPITBL && item_table[first].kind != KIND_D)
    return usage_because(item_table[first].kind == KIND_BOOT ? "/BOOT must be followed by an item"
                                                             : args_[1] + " needs a file, 'release' or 'extract'");
  image_name_ = args_[0];

  // One run at a time works with this directory's working files (only a command line
  // that writes them takes the lock), and with this image (a reader shares its lock with
  // other readers).
  plan_ = scan();
  Step stop = plan_.adds ? lock_directory() : std::nullopt;
  if (!stop) stop = load(plan_);
  for (std::size_t at = 1; !stop;) {
    const ParsedPair parsed = parse_pair(at);
    if (!parsed.pair) {
      if (!parsed.reason.empty()) {
        flush_stdout();
        err("%s\n", parsed.reason.c_str());
      }
      out_text(parsed.message.c_str());
      stop = parsed.status;
      break;
    }
    const Pair& pair = *parsed.pair;
    stop = carry_out(pair);
    if (stop) break;
    // --strict: a pair that was not carried out ends the run before the image is written.
    if (options_.strict && !carried_out_) {
      flush_stdout();
      err("optmix: strict run: a pair was not carried out; the image is left as it was\n");
      stop = EXIT_NOT_CARRIED_OUT;
      break;
    }
    created_.forget_all();  // the pair ended well: what it left stays
    at = pair.next;
    // The end of the arguments ends the run, unless /BOOT left no option for a pair.
    if (at >= args_.size() && pair.action != Pair::Action::boot) stop = finish().value_or(EXIT_NORMAL);
  }
  if (*stop != EXIT_NORMAL) created_.remove_all();
  release_locks();
  return *stop;
}

}  // namespace optmix::cli
