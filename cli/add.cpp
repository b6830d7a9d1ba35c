// The add path of a pair.  The route follows the input's first bytes, in the order "-lh",
// "BM", "MZ": packed files are refused, bitmaps converted, executables stripped of their
// header, everything else packed as it is.  The input is read once; the conversions and
// the packing work in memory.  The packed module goes to "bios.rom" through "TEMP01",
// and the module inserted is the one this pair packed.  An input that is one of the
// working files the pair writes is refused before anything is written, and so is a pair
// that may not write its working files (the directory not locked, a "bios.rom" of the
// user's in the way).  The working files are tracked from their creation until the pair
// ends well.
#include <cstdio>
#include <string>

#include "cli/console.hpp"
#include "cli/exit_codes.hpp"
#include "cli/file_names.hpp"
#include "cli/run.hpp"
#include "cli/work_files.hpp"
#include "optmix/convert.hpp"

namespace optmix::cli {

namespace {

constexpr const char* ACPI_EXECUTABLE = "ACPITBL.EXE";
constexpr const char* ACPI_TABLE = "DSDT.AML";

// The encoder's progress: a dot on standard error at every slide of its dictionary, and
// "17" for every unit by which a code overflowed 16 bits.
class Dots final : public lzh::EncodeProgress {
 public:
  void dictionary_slid() override { err_text("."); }
  void code_overflow() override { err_text("17"); }
};

void report_clash(const std::string& typed, const char* work_file) {
  report_file_problem(typed, std::string("same file as the working file ") + work_file);
}

}  // namespace

Step Run::pack_and_insert(const Pair& pair, std::span<const std::uint8_t> input, const std::string& shown_name,
                          const char* announce_acpi) {
  if (const Step stop = check_working_files()) return stop;
  platform::ReplacementFile temp;
  // A dry run writes no working file: the packing and the insertion happen in memory only.
  platform::FileError error =
      options_.dry_run ? platform::FileError::none : temp.create(TEMP_FILE_NAME, PACKED_FILE_NAME, false);
  if (error != platform::FileError::none) {
    report_file_problem(TEMP_FILE_NAME, describe(error));
    out("Can't open temporary file\n");
    return EXIT_USAGE;
  }
  out("Adding %s ", shown_name.c_str());
  flush_stdout();
  Dots dots;
  PackedModule module;
  switch (pack_module(encoder(), input, shown_name, pair.load, module, &dots)) {
    case PackStatus::packed: break;
    case PackStatus::name_too_long: out("Name too long: %s\n", shown_name.c_str()); return EXIT_USAGE;
    case PackStatus::too_large:
    case PackStatus::out_of_memory: out("Out of memory.\n"); return EXIT_USAGE;
  }
  const std::uint32_t ratio = ratio_permille(module.packed_size, module.original_size);
  out(" %u.%u%%\n", ratio / 10, ratio % 10);

  if (!options_.dry_run) error = temp.write(module.file);
  if (!options_.dry_run && error == platform::FileError::none) error = temp.finish(nullptr, false);
  if (error != platform::FileError::none) {
    // A stored module is copied through in blocks, and a block the file refuses is
    // "Unable to write"; packed data is "Can't write" when the file is closed.
    report_file_problem(TEMP_FILE_NAME, describe(error));
    out(module.stored ? "Unable to write\n" : "Can't write\n");
    return EXIT_USAGE;
  }
  // The rename replaces a file or link of that name in one step; a directory stays.  The
  // pair's "bios.rom" stays tracked until the pair ends well.
  if (!options_.dry_run) error = temp.replace(false, created_.next());
  if (error != platform::FileError::none) {
    report_file_problem(PACKED_FILE_NAME, describe(error));
    out("Can't write\n");
    return EXIT_USAGE;
  }

  if (announce_acpi) out("Combine %s file to %s...\n", ACPI_MERGED, announce_acpi);
  const InsertResult result = image_.insert_module(module.file, pair.type_id, group_);
  for (const InsertEvent& event : result.events)
    if (event.kind == InsertEvent::Kind::region_invalid) out("BIOS Invalid \n");
  if (result.outcome == InsertOutcome::no_space) {
    out("No enough space for adding ROM.\n");
    carried_out_ = false;
  }
  if (result.replaced) {
    flush_stdout();
    err("%s: replaces %s\n", item_table[pair.row].name, result.replaced_name.c_str());
  }
  return std::nullopt;
}

Step Run::add(const Pair& pair) {
  const std::string& typed = pair.operand;
  const std::string path = resolve_input_name(typed);
  platform::InputFile input;
  const platform::FileError error = platform::read_input(path, input);
  if (error != platform::FileError::none) {
    report_file_problem(typed, describe(error));
    out("Can't open %s\n", typed.c_str());
    return EXIT_OPEN_INPUT;
  }
  if (InputPeek(input.bytes()).is_packed()) {
    out("File %s is compressed.\n", typed.c_str());
    return EXIT_PACKED_INPUT;
  }
  // Refusals come before any working file is written.
  if (typed.size() > MAX_NAME_LENGTH) {
    out("Name too long: %s\n", typed.c_str());
    return EXIT_USAGE;
  }
  if (const char* clash = platform::same_file_as_any(path, input.info.identity, ADD_WRITES)) {
    report_clash(typed, clash);
    out("Can't open %s\n", typed.c_str());
    return EXIT_OPEN_INPUT;
  }

  // The route by the first bytes: a bitmap converted, an executable's body, or the input.
  const PreparedInput prepared = prepare_input(input.bytes(), item_table[pair.row].kind, logo_palette_flag_ != 0);
  switch (prepared.status) {
    case PreparedInput::Status::ready: break;
    case PreparedInput::Status::packed_input: return EXIT_PACKED_INPUT;  // refused above already
    case PreparedInput::Status::invalid_fullscreen:
      out("Error : %s is not valid BMP with 256 Colors in 640x480 Size !\n", typed.c_str());
      out("Not found %s file !!!\n", item_table[pair.row].name);
      carried_out_ = false;
      return std::nullopt;
    case PreparedInput::Status::logo_too_large: out("BMP size exceed, max size is 640x480\n"); return EXIT_BITMAP_SIZE;
  }
  return pack_and_insert(pair, prepared.bytes(), typed, nullptr);
}

Step Run::merge_acpi_table(const Pair& pair) {
  auto failure = [](const char* name) -> Step {
    out("%s open in failure !!!\n", name);
    return EXIT_OPEN_INPUT;
  };
  // Opens an input of the merge; one that cannot be opened, or that is one of the
  // working files the merge writes, ends the run.
  auto read = [&](const char* name, platform::InputFile& input) -> bool {
    const std::string path = resolve_input_name(name);
    const platform::FileError error = platform::read_input(path, input);
    if (error != platform::FileError::none) {
      report_file_problem(name, describe(error));
      return false;
    }
    if (const char* clash = platform::same_file_as_any(path, input.info.identity, MERGE_WRITES)) {
      report_clash(name, clash);
      return false;
    }
    return true;
  };

  platform::InputFile executable;
  if (!read(ACPI_EXECUTABLE, executable)) return failure(ACPI_EXECUTABLE);
  if (executable.size == 0) {
    out("Not found %s file !!!\n", item_table[pair.row].name);
    carried_out_ = false;
    return std::nullopt;
  }
  platform::InputFile table;
  if (!read(ACPI_TABLE, table)) return failure(ACPI_TABLE);

  // "ACPITBL.BIN" is always made anew, once both inputs are read; it stays as a result.
  if (const Step stop = check_working_files()) return stop;
  const std::vector<std::uint8_t> merged = optmix::merge_acpi_table(executable.bytes(), table.bytes());
  platform::NativeFile file = platform::NO_FILE;
  if (options_.dry_run) return pack_and_insert(pair, merged, ACPI_MERGED, image_name_.c_str());
  platform::FileError error = platform::create_anew(ACPI_MERGED, false, file, &created_.next());
  if (error != platform::FileError::none) {
    report_file_problem(ACPI_MERGED, describe(error));
    return failure(ACPI_MERGED);
  }
  error = platform::write_all(file, merged.data(), merged.size());
  if (!platform::close_file(file) && error == platform::FileError::none) error = platform::FileError::io;
  if (error != platform::FileError::none) {
    report_file_problem(ACPI_MERGED, describe(error));
    out("Unable to write\n");
    return EXIT_USAGE;
  }
  return pack_and_insert(pair, merged, ACPI_MERGED, image_name_.c_str());
}

}  // namespace optmix::cli
