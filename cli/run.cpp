// The run: start checks before the image is touched, the walk over the pairs (each parsed,
// then carried out on the image in memory), and the write-back at the normal end.  The
// image file is written once, at the normal end, and only when its bytes changed; every
// earlier end of the run leaves it as it was.  The boot-block choice only ever goes from
// the main group to the boot group.
#include "cli/run.hpp"

#include <algorithm>
#include <cstdio>
#include <new>

#include "cli/exit_codes.hpp"
#include "cli/file_names.hpp"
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

int usage() {
  std::fputs(USAGE_TEXT, stdout);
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

}  // namespace

void report_file_problem(const std::string& name, const std::string& reason) {
  std::fflush(stdout);
  std::fprintf(stderr, "%s: %s\n", name.c_str(), reason.c_str());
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
  }
  return "input/output error";
}

Step report_unpack(const UnpackResult& result) {
  std::fflush(stdout);
  switch (result.status) {
    case UnpackStatus::sum_error: std::printf("Header sum error\n"); return EXIT_USAGE;
    case UnpackStatus::short_stored: std::printf("Can't read\n"); return EXIT_USAGE;
    case UnpackStatus::bad_table: std::printf("Bad table\n"); return EXIT_USAGE;
    case UnpackStatus::stopped: std::printf("Unable to write\n"); return EXIT_USAGE;
    case UnpackStatus::unknown_method:
      std::fprintf(stderr, "Unknown method: %u\n", static_cast<unsigned>(result.header.method_digit));
      return std::nullopt;
    case UnpackStatus::no_header: return std::nullopt;
    case UnpackStatus::unpacked: break;
  }
  if (!result.crc_ok) std::fprintf(stderr, "CRC error in %s\n", result.header.stored_name.c_str());
  return std::nullopt;
}

void CreatedFiles::remember(const std::string& name) {
  platform::FileInfo info;
  if (!platform::info_of_path(name, false, info)) return;
  std::erase_if(files_, [&](const Created& c) { return c.name == name; });
  files_.push_back({name, info.identity});
}

void CreatedFiles::remove_all() {
  for (const Created& c : files_) {
    platform::FileInfo info;
    // Only the file this run made: another program may have put its own there since.
    if (platform::info_of_path(c.name, false, info) && platform::same_file(info.identity, c.identity))
      (void)platform::remove_entry(c.name);
  }
  files_.clear();
}

Step Run::load() {
  try {
    copy_buffer_.reset(new std::uint8_t[COPY_BUFFER_SIZE]);  // left unzeroed: every use fills it
  } catch (const std::bad_alloc&) {
    std::printf("Memory is not enough.\n");
    return EXIT_NO_MEMORY;
  }
  auto refuse = [&]() -> Step {
    image_file_.close();
    std::printf("%s Error.\n", image_name_.c_str());
    return EXIT_BAD_IMAGE;
  };
  const std::string path = resolve_input_name(image_name_);
  const platform::FileError opened = image_file_.open(path, [&] {
    std::fflush(stdout);
    std::fprintf(stderr, "Waiting for another run on %s\n", path.c_str());
  });
  if (opened != platform::FileError::none) return refuse();

  // The working files are rewritten and removed during the run: never the image.
  if (const char* clash = platform::same_file_as_any(path, image_file_.info().identity, WORK_FILE_NAMES)) {
    report_file_problem(path, std::string("the image is the working file ") + clash);
    return refuse();
  }
  if (!image_file_.info().regular || image_file_.info().size > WINDOW_SIZE) return refuse();
  // The file is read twice, by the system: into the copy kept as loaded (storage that
  // reading fills whole, not zeroed first), then straight into the window.  A change made
  // by another program in between shows at write-back, which then refuses to write.
  loaded_size_ = static_cast<std::size_t>(image_file_.info().size);
  loaded_.reset(new std::uint8_t[loaded_size_]);
  if (image_file_.read({loaded_.get(), loaded_size_}) != platform::FileError::none ||
      image_file_.read(image_.prepare_load(static_cast<std::uint32_t>(loaded_size_))) != platform::FileError::none)
    return refuse();

  // A copy that a killed write-back left beside the image is of no further use.
  (void)platform::remove_entry(image_file_.write_back_copy());

  switch (image_.finish_load()) {
    case LoadStatus::loaded: break;
    case LoadStatus::too_large: return refuse();
    case LoadStatus::unknown_maps:
      std::printf("The Area Map is unknown.\n");
      std::printf("Either not VELK's BIOS or incorrect BIOS kernal.\n");
      return refuse();
  }
  logo_palette_flag_ = image_.window()[LOGO_PALETTE_OFFSET] & 1;
  group_ = image_.default_group();
  return std::nullopt;
}

std::optional<Pair> Run::parse_pair(std::size_t at, Step& stop) const {
  auto end_with = [&](const char* message, int status) -> std::optional<Pair> {
    std::fputs(message, stdout);
    stop = status;
    return std::nullopt;
  };
  auto missing_operand = [&] { return end_with("Please give the filename to be compressed.\n", EXIT_NO_OPERAND); };
  const std::vector<std::string>& a = args_;
  // A trailing /BOOT leaves no option for the next pair.
  if (at >= a.size()) return end_with("Bad usage.\n", EXIT_USAGE);
  Pair pair;
  pair.row = find_option(a[at]);
  if (pair.row < 0) return end_with("Bad usage.\n", EXIT_USAGE);
  const ItemEntry& item = item_table[pair.row];
  bool has_operand = at + 1 < a.size() && !is_option(a[at + 1]);
  if (!has_operand && item.kind != KIND_ACPITBL && item.kind != KIND_D && item.kind != KIND_BOOT)
    return missing_operand();

  if (item.kind == KIND_BOOT) {
    pair.action = Pair::Action::boot;
    pair.next = at + 1;
    return pair;
  }

  if (item.kind == KIND_OTHER) {
    pair.address = a[at + 1];
    const std::optional<LoadAddress> typed = parse_load_address(pair.address);
    if (!typed || typed->segment == 0) {
      std::printf("Input parameter %s error.", pair.address.c_str());
      stop = EXIT_USAGE;
      return std::nullopt;
    }
    pair.type_id = typed->segment;
    pair.load = *typed;
    ++at;
    if (at + 1 >= a.size()) return missing_operand();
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
  return pair;
}

Step Run::carry_out(const Pair& pair) {
  const char* name = item_table[pair.row].name;
  // "%s Type %s ROM is %sed." / "can't %sed.": the operand word as typed, lower-cased.
  auto report_outcome = [&](bool done) {
    const std::string word = ascii_lower(pair.action == Pair::Action::release ? "release" : "extract");
    std::printf(done ? "%s Type %s ROM is %sed.\n" : "%s Type %s ROM can't %sed.\n", name, pair.address.c_str(),
                word.c_str());
  };
  switch (pair.action) {
    case Pair::Action::boot: group_ = RegionGroup::boot; return std::nullopt;
    case Pair::Action::list: return list();
    case Pair::Action::release: report_outcome(image_.release_module(pair.type_id, group_)); return std::nullopt;
    case Pair::Action::extract: return extract(pair);
    case Pair::Action::add: return add(pair);
    case Pair::Action::merge: return merge_acpi_table(pair);
  }
  return std::nullopt;
}

Step Run::list() {
  for (const ListingPart& part : list_combined_modules(image_, decoder())) {
    std::fputs(part.text.c_str(), stdout);
    if (part.microcode)
      if (const Step stop = report_unpack(*part.microcode)) return stop;
  }
  return std::nullopt;
}

Step Run::extract(const Pair& pair) {
  const std::string& output = pair.extract_name;
  auto cannot = [&]() -> Step {
    std::printf("%s Type %s ROM can't extracted.\n", item_table[pair.row].name, pair.address.c_str());
    return std::nullopt;
  };
  // An output name that is the image file itself (not a link to it, which is replaced).
  platform::FileInfo output_info;
  if (platform::info_of_path(output, false, output_info) &&
      platform::same_file(output_info.identity, image_file_.info().identity)) {
    report_file_problem(output, "the output would replace the image");
    return cannot();
  }
  const std::optional<FoundModule> found = image_.find_module(pair.type_id, group_);
  if (!found) return cannot();

  // The output is written beside its place and takes its name in one step.
  platform::ReplacementFile file;
  platform::FileError error = file.create(platform::name_beside(output, "part"), output, false);
  if (error != platform::FileError::none) {
    report_file_problem(output, describe(error));
    return cannot();
  }
  OutputSink sink(file, copy_buffer_.get());
  const UnpackResult result = unpack_module(decoder(), image_.module_bytes(*found), sink);
  if (result.status == UnpackStatus::unpacked && !sink.flush()) {
    report_file_problem(output, describe(sink.error()));
    std::fflush(stdout);
    std::printf("Unable to write\n");
    return EXIT_USAGE;
  }
  if (result.status == UnpackStatus::stopped) report_file_problem(output, describe(sink.error()));
  if (const Step stop = report_unpack(result)) return stop;
  error = file.finish(nullptr, false);
  if (error != platform::FileError::none) {
    report_file_problem(output, describe(error));
    std::printf("Unable to write\n");
    return EXIT_USAGE;
  }
  error = file.replace(false);
  if (error != platform::FileError::none) {
    report_file_problem(output, describe(error));
    return cannot();
  }
  std::printf("%s Type %s ROM is extracted.\n", item_table[pair.row].name, pair.address.c_str());
  return std::nullopt;
}

Step Run::write_back() {
  const platform::FileError error = image_file_.write_back(image_.file_bytes(), {loaded_.get(), loaded_size_});
  if (error == platform::FileError::none) return std::nullopt;
  report_file_problem(image_name_, describe(error));
  std::printf("Can't write %s\n", image_name_.c_str());
  return EXIT_USAGE;
}

void Run::release_locks() {
  image_file_.close();
  if (directory_lock_ != platform::NO_FILE) platform::close_file(directory_lock_);
  directory_lock_ = platform::NO_FILE;
}

int Run::main(const std::vector<std::string>& args) {
  args_ = args;
  // Start checks: an image name and a first option that can stand alone.
  if (args_.size() < 2) return usage();
  const int first = find_option(args_[1]);
  if (first < 0) return usage();
  if (args_.size() == 2 && item_table[first].kind != KIND_ACPITBL && item_table[first].kind != KIND_D) return usage();
  image_name_ = args_[0];

  // One run at a time works with this directory's working files and with this image.
  (void)platform::lock_directory(".", directory_lock_, [] {
    std::fflush(stdout);
    std::fprintf(stderr, "Waiting for another run in this directory\n");
  });
  Step stop = load();
  for (std::size_t at = 1; !stop;) {
    const std::optional<Pair> pair = parse_pair(at, stop);
    if (!pair) break;
    stop = carry_out(*pair);
    if (stop) break;
    created_.forget_all();  // the pair ended well: what it left stays
    at = pair->next;
    // The end of the arguments ends the run, unless /BOOT left no option for a pair.
    if (at >= args_.size() && pair->action != Pair::Action::boot) stop = write_back().value_or(EXIT_NORMAL);
  }
  if (*stop != EXIT_NORMAL) created_.remove_all();
  release_locks();
  return *stop;
}

}  // namespace optmix::cli
