// The add path.  The route follows the input's first bytes, in the order "-lh", "BM",
// "MZ": packed files are refused, bitmaps converted, executables stripped of their
// header, everything else packed as it is.  Only a packed-module file that this pair's
// preparation wrote is inserted; the user's input files are never renamed or changed,
// and an input that is one of the working files the pair writes is refused before
// anything is written.  Every working file is created anew; one that cannot be created
// or written in full ends the run before it could be packed or inserted.
#include "driver/add_path.hpp"

#include <array>
#include <cstdio>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "image/format/exit_codes.hpp"
#include "driver/file_names.hpp"
#include "driver/items.hpp"
#include "driver/run.hpp"
#include "image/common.hpp"
#include "image/format/fatal.hpp"
#include "image/format/file_io.hpp"
#include "image/format/module.hpp"
#include "image/format/platform.hpp"
#include "image/format/work_files.hpp"
#include "image/pack.hpp"
#include "report/logo.hpp"

namespace {

constexpr std::size_t PEEK_SIZE = 48;
constexpr const char* ACPI_EXECUTABLE = "ACPITBL.EXE";
constexpr const char* ACPI_TABLE = "DSDT.AML";

// The working files each route writes besides packing's "TEMP01" and "bios.rom".
constexpr std::array<const char*, 2> PLAIN_ROUTE = {TEMP_FILE_NAME, DEFAULT_PACKED_NAME};
constexpr std::array<const char*, 3> LOGO_ROUTE = {TEMP_FILE_NAME, DEFAULT_PACKED_NAME, LOGO_WORK_FILE};
constexpr std::array<const char*, 3> BODY_ROUTE = {TEMP_FILE_NAME, DEFAULT_PACKED_NAME, BODY_WORK_FILE};
constexpr std::array<const char*, 3> MERGE_ROUTE = {TEMP_FILE_NAME, DEFAULT_PACKED_NAME, ACPI_MERGED};

// The first bytes of an input; bytes the file does not have read as 0.
struct Peek {
  std::array<std::uint8_t, PEEK_SIZE> bytes{};
  std::size_t length = 0;

  bool starts_with(const char* two) const { return bytes[0] == two[0] && bytes[1] == two[1]; }
  bool is_packed() const { return bytes[2] == '-' && bytes[3] == 'l' && bytes[4] == 'h'; }
  // Where the body of a DOS executable begins: header paragraphs times 16.
  long body_offset() const { return static_cast<long>(bytes[8] | (bytes[9] << 8)) * 16; }
};

// An open file, closed on every way out of a step (also when the run ends inside it
// under a handler that unwinds).
struct CloseFile {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, CloseFile>;

Peek read_peek(std::FILE* f) {
  Peek peek;
  peek.length = std::fread(peek.bytes.data(), 1, PEEK_SIZE, f);
  return peek;
}

// Copies the rest of `from` to `to` through the run's copy buffer; a read that fails
// ends the copy like the end of the file.  A short write is fatal: a truncated copy
// must never become a module.
void copy_rest(std::FILE* from, std::FILE* to) {
  std::uint8_t* buffer = run.copy_buffer.get();
  for (;;) {
    const std::size_t got = std::fread(buffer, 1, COPY_BUFFER_SIZE, from);
    if (got == 0) break;
    if (std::fwrite(buffer, 1, got, to) != got) fatal("Unable to write");
  }
  if (std::fflush(to) != 0) fatal("Unable to write");
}

// Closes a file this path wrote; a failing close means lost data.
void close_written(File file) {
  if (std::fclose(file.release()) != 0) fatal("Unable to write");
}

// Packs `input` (a work file or the user's file) under `display_name`.
void pack(const std::string& input, const std::string& display_name) {
  std::string path = input;  // pack_file empties its own copy when it cannot open it
  pack_file(path, 1, display_name.c_str());
}

// The working file among `names` that the input `file` (opened from `path`) is, or nullptr.
const char* clash_with(const std::string& path, std::FILE* file, std::span<const char* const> names) {
  return work_file_clash(path, platform::file_of(file), names);
}

void report_clash(const std::string& typed, const char* work_file) {
  report_file_problem(typed, (std::string("same file as the working file ") + work_file).c_str());
}

// Writes the body of the executable `from` (from `offset` on) into the new working file
// `output`.  One that cannot be created or written in full ends the run.
void write_executable_body(std::FILE* from, long offset, const char* output) {
  File to(create_work_file(output));
  if (!to) fatal("Unable to write");
  if (std::fseek(from, offset, SEEK_SET) == 0) copy_rest(from, to.get());
  close_written(std::move(to));
}

// Inserts the packed-module file when this pair's preparation wrote one.
void insert_packed(int row, std::uint16_t type_id, const char* announce_acpi) {
  File packed(pack_state.packed_file_written ? open_regular_for_reading(pack_state.packed_file_name) : nullptr);
  if (!packed) {
    std::printf("Not found %s file !!!\n", item_table[row].name);
    return;
  }
  if (announce_acpi) std::printf("Combine %s file to %s...\n", ACPI_MERGED, announce_acpi);
  insert_module(packed.get(), type_id);
}

void add_bitmap(int row, const std::string& typed, const std::string& path) {
  const std::int32_t kind = item_table[row].kind;
  if (kind == KIND_LOGO256) {
    if (!prepare_fullscreen_logo(path, typed))
      std::printf("Error : %s is not valid BMP with 256 Colors in 640x480 Size !\n", typed.c_str());
    return;
  }
  const bool converted = kind == KIND_EPA ? convert_logo_bitmap(path, LOGO_WORK_FILE, true, true)
                                           : convert_logo_bitmap(path, LOGO_WORK_FILE, false, run.logo_palette_flag == 0);
  if (!converted) return;  // nothing was written: nothing to pack
  pack(LOGO_WORK_FILE, typed);
  remove_work_file(LOGO_WORK_FILE);
}

void add_operand(int row, std::uint16_t type_id, const std::string& typed) {
  const std::string path = resolve_input_name(typed);
  platform::FileError why = platform::FileError::none;
  File input(open_regular_for_reading(path, &why));
  if (!input) {
    if (why != platform::FileError::missing) report_file_problem(typed, platform::describe(why));
    std::printf("Can't open %s\n", typed.c_str());
    end_run(EXIT_OPEN_INPUT);
  }
  const Peek peek = read_peek(input.get());
  if (peek.is_packed()) {
    input.reset();
    std::printf("File %s is compressed.\n", typed.c_str());
    end_run(EXIT_PACKED_INPUT);
  }
  // Refusals come before any working file is written.
  if (typed.size() > MAX_NAME_LENGTH) {
    input.reset();
    fatal(("Name too long: " + typed).c_str());
  }
  const bool bitmap = peek.starts_with("BM");
  const bool executable = !bitmap && peek.starts_with("MZ");
  std::span<const char* const> writes = PLAIN_ROUTE;
  if (bitmap) writes = item_table[row].kind == KIND_LOGO256 ? std::span<const char* const>(BODY_ROUTE) : LOGO_ROUTE;
  if (executable) writes = BODY_ROUTE;
  if (const char* clash = clash_with(path, input.get(), writes)) {
    input.reset();
    report_clash(typed, clash);
    std::printf("Can't open %s\n", typed.c_str());
    end_run(EXIT_OPEN_INPUT);
  }

  if (bitmap) {
    input.reset();
    add_bitmap(row, typed, path);
  } else if (executable) {
    write_executable_body(input.get(), peek.body_offset(), BODY_WORK_FILE);
    input.reset();
    pack(BODY_WORK_FILE, typed);
    remove_work_file(BODY_WORK_FILE);
  } else {
    input.reset();
    pack(path, typed);
  }
  insert_packed(row, type_id, nullptr);
}

[[noreturn]] void merge_input_missing(const char* name) {
  std::printf("%s open in failure !!!\n", name);
  end_run(EXIT_OPEN_INPUT);
}

// Opens an input of the merge; one that cannot be opened, or that is one of the working
// files the merge writes, ends the run.
File open_merge_input(const char* name) {
  const std::string path = resolve_input_name(name);
  platform::FileError why = platform::FileError::none;
  File input(open_regular_for_reading(path, &why));
  if (!input) {
    if (why != platform::FileError::missing) report_file_problem(name, platform::describe(why));
    merge_input_missing(name);
  }
  if (const char* clash = clash_with(path, input.get(), MERGE_ROUTE)) {
    input.reset();
    report_clash(name, clash);
    merge_input_missing(name);
  }
  return input;
}

// "ACPITBL.BIN" = the body of "ACPITBL.EXE" (all of it when it is no executable),
// followed by "DSDT.AML"; always made anew, once both inputs are open.
void merge_acpi_table(int row, std::uint16_t type_id) {
  {
    File exe = open_merge_input(ACPI_EXECUTABLE);
    const Peek peek = read_peek(exe.get());
    if (peek.length == 0) {
      exe.reset();
      std::printf("Not found %s file !!!\n", item_table[row].name);
      return;
    }
    File table = open_merge_input(ACPI_TABLE);
    File merged(create_work_file(ACPI_MERGED));
    if (!merged) {
      exe.reset();
      table.reset();
      merge_input_missing(ACPI_MERGED);
    }
    if (std::fseek(exe.get(), peek.starts_with("MZ") ? peek.body_offset() : 0, SEEK_SET) == 0)
      copy_rest(exe.get(), merged.get());
    exe.reset();
    copy_rest(table.get(), merged.get());
    table.reset();
    close_written(std::move(merged));
  }
  pack(ACPI_MERGED, ACPI_MERGED);
  insert_packed(row, type_id, run.image_name.c_str());
}

}  // namespace

void add_input(int row, std::uint16_t type_id, const std::string* operand) {
  pack_state.packed_file_written = false;
  if (operand) add_operand(row, type_id, *operand);
  else merge_acpi_table(row, type_id);
}
