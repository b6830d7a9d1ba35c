// Checked inputs, safely created working files and their removal on a failed run.
#include "image/format/file_io.hpp"

#include <cstdlib>
#include <utility>
#include <vector>

namespace {

using platform::FileError;
using platform::NativeFile;

// What the file helpers keep for one run.
struct FileIoState {
  // Pairs a working file's name with the identity of the file this run created under it, so that
  // removal at exit can tell that file from one put there later under the same name.
  struct Created {
    std::string name;
    platform::FileIdentity identity;
  };
  // Each name appears at most once: remember updates the identity of an existing entry instead of
  // adding a second one.
  std::vector<Created> created;       // working files created by the pair under way
  // atexit registration lasts for the whole process, so this flag survives reset_file_io_state and
  // the handler is registered only once.
  bool exit_handler_registered = false;
  NativeFile directory_lock = platform::NO_FILE;
};
FileIoState file_io;

// A file whose identity cannot be read is not remembered, so the exit handler will not remove it.
void remember(const std::string& name, NativeFile file) {
  platform::FileInfo info;
  if (!platform::info_of(file, info)) return;
  for (auto& entry : file_io.created)
    if (entry.name == name) {
      entry.identity = info.identity;
      return;
    }
  file_io.created.push_back({name, info.identity});
  if (!file_io.exit_handler_registered) {
    std::atexit(remove_created_work_files);
    file_io.exit_handler_registered = true;
  }
}

// Only drops the entry; the file itself is untouched.
void forget(const std::string& name) {
  std::erase_if(file_io.created, [&](const FileIoState::Created& entry) { return entry.name == name; });
}

// Removes what stands under `name` and creates the file exclusively.
FileError create_anew(const std::string& name, bool owner_only, NativeFile& file) {
  // Removal comes first because an exclusive creation fails on any existing name; a removal error
  // is returned without trying to create the file.
  file = platform::NO_FILE;
  FileError error = platform::remove_entry(name);
  if (error != FileError::none) return error;
  error = platform::create_exclusive(name, owner_only, file);
  if (error == FileError::none) remember(name, file);
  return error;
}

}  // namespace

void report_file_problem(const std::string& name, const char* reason) {
  std::fflush(stdout);
  std::fprintf(stderr, "%s: %s\n", name.c_str(), reason);
}

std::FILE* open_regular_for_reading(const std::string& path, FileError* why) {
  NativeFile file = platform::NO_FILE;
  const FileError error = platform::open_for_reading(path, file);
  if (why) *why = error;
  if (error != FileError::none) return nullptr;
  std::FILE* stream = platform::stream_of(file, "rb");
  // The native open succeeded but no stream could be made, so the caller still gets nullptr, with
  // io as the reason.
  if (!stream && why) *why = FileError::io;
  return stream;
}

std::FILE* create_work_file(const std::string& name) {
  NativeFile file = platform::NO_FILE;
  const FileError error = create_anew(name, false, file);
  if (error != FileError::none) {
    report_file_problem(name, platform::describe(error));
    return nullptr;
  }
  // When no stream can be made, the new file is removed and forgotten, so a nullptr return leaves
  // no file of this name behind.
  std::FILE* stream = platform::stream_of(file, "w+b");
  if (!stream) {
    remove_work_file(name);
    report_file_problem(name, platform::describe(FileError::io));
  }
  return stream;
}

bool write_new_file(const std::string& name, std::initializer_list<std::span<const std::uint8_t>> parts) {
  NativeFile file = platform::NO_FILE;
  FileError error = create_anew(name, false, file);
  if (error == FileError::none) {
    // Parts are written in order; after the first error, the later parts are skipped, and a failed
    // close counts only when nothing failed before it.
    for (const auto& part : parts)
      if (error == FileError::none) error = platform::write_all(file, part.data(), part.size());
    if (!platform::close_file(file) && error == FileError::none) error = FileError::io;
    if (error != FileError::none) remove_work_file(name);
  }
  if (error != FileError::none) report_file_problem(name, platform::describe(error));
  return error == FileError::none;
}

void remove_work_file(const std::string& name) {
  (void)platform::remove_entry(name);
  forget(name);
}

void forget_work_files() { file_io.created.clear(); }

// The list is cleared afterwards, so a second call, such as the atexit one after an explicit call,
// removes nothing.
void remove_created_work_files() {
  for (const auto& entry : file_io.created) {
    platform::FileInfo info;
    // Only the file this run made: another program may have put its own there since.
    if (platform::info_of_path(entry.name, false, info) && platform::same_file(info.identity, entry.identity))
      (void)platform::remove_entry(entry.name);
  }
  file_io.created.clear();
}

const char* work_file_clash(const std::string& path, NativeFile opened, std::span<const char* const> names) {
  platform::FileInfo named;
  platform::FileInfo open_file;
  // A path that cannot be examined is compared only through the open handle; work names that do
  // not exist are skipped.
  const bool have_named = platform::info_of_path(path, false, named);
  const bool have_open = opened != platform::NO_FILE && platform::info_of(opened, open_file);
  for (const char* name : names) {
    platform::FileInfo work;
    if (!platform::info_of_path(name, false, work)) continue;
    if ((have_named && platform::same_file(named.identity, work.identity)) ||
        (have_open && platform::same_file(open_file.identity, work.identity)))
      return name;
  }
  return nullptr;
}

FileError move_to_output(const std::string& from, const std::string& to) {
  FileError error = platform::rename_entry(from, to);
  // Only a cross-device failure falls back to copying; success and every other error are returned
  // as they are.
  if (error != FileError::cross_device) return error;

  // Another file system: a complete copy beside the output takes its name in one step.
  NativeFile in = platform::NO_FILE;
  error = platform::open_for_reading(from, in);
  if (error != FileError::none) return error;
  const std::string part = platform::name_beside(to, "part");
  NativeFile out = platform::NO_FILE;
  error = create_anew(part, false, out);
  if (error == FileError::none) {
    std::vector<std::uint8_t> buffer(0x8000);
    // Copies in 32 KiB chunks until read_some reports zero bytes (end of file) or something fails.
    for (;;) {
      std::size_t got = 0;
      if (!platform::read_some(in, buffer.data(), buffer.size(), got)) error = FileError::io;
      if (error != FileError::none || got == 0) break;
      error = platform::write_all(out, buffer.data(), got);
    }
    // The copy is flushed to disk before it takes the output name, so that name never points at
    // bytes that are not yet stored.
    if (error == FileError::none && !platform::flush_to_disk(out)) error = FileError::io;
    if (!platform::close_file(out) && error == FileError::none) error = FileError::io;
    if (error == FileError::none) error = platform::rename_entry(part, to);
    if (error == FileError::none) platform::flush_directory(platform::directory_of(to));
    if (error != FileError::none) (void)platform::remove_entry(part);
    // The hidden file is forgotten in every case: on success it has been renamed to the output,
    // and on failure it has just been removed.
    forget(part);
  }
  platform::close_file(in);
  // The source is removed only after the output holds the copy; on failure it stays where it was.
  if (error == FileError::none) remove_work_file(from);
  return error;
}

void lock_working_directory() {
  if (file_io.directory_lock != platform::NO_FILE) return;
  NativeFile dir = platform::NO_FILE;
  if (platform::open_directory(".", dir) != FileError::none) return;
  // A non-blocking attempt comes first, so the waiting message is printed only when another run
  // actually holds the lock.
  FileError error = platform::lock_exclusive(dir, false);
  if (error == FileError::busy) {
    std::fflush(stdout);
    std::fprintf(stderr, "Waiting for another run in this directory\n");
    error = platform::lock_exclusive(dir, true);
  }
  file_io.directory_lock = dir;
}

void reset_file_io_state() {
  // Closing the directory handle releases the lock, so a later lock_working_directory locks the
  // directory again.
  if (file_io.directory_lock != platform::NO_FILE) platform::close_file(file_io.directory_lock);
  const bool registered = file_io.exit_handler_registered;
  file_io = FileIoState{};
  file_io.exit_handler_registered = registered;
}
