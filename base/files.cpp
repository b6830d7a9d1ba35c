// Inputs read whole, files created anew, replacement files, the locked image file and
// the directory lock.
#include "base/files.hpp"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <system_error>

namespace platform {

namespace {

constexpr const char* WRITE_BACK_TAG = "new";  // the copy of a write-back: ".<image>.optmix-new"

// Reads `count` bytes from the start of `file` into `dest`; false when they cannot all
// be read.
bool read_whole(NativeFile file, std::uint8_t* dest, std::size_t count) {
  std::size_t done = 0;
  while (done < count) {
    std::size_t got = 0;
    if (!read_at(file, done, dest + done, count - done, got) || got == 0) return false;
    done += got;
  }
  return true;
}

// The file the name `path` leads to, links followed.
std::string final_target(const std::string& path) {
  std::error_code ec;
  const std::filesystem::path target =
      std::filesystem::canonical(std::filesystem::path(std::u8string(path.begin(), path.end())), ec);
  if (ec) return path;
  const std::u8string text = target.u8string();
  return std::string(text.begin(), text.end());
}

}  // namespace

FileError read_input(const std::string& path, InputFile& input) {
  input = InputFile{};
  NativeFile file = NO_FILE;
  FileError error = open_for_reading(path, file);
  if (error != FileError::none) return error;
  if (!info_of(file, input.info)) error = FileError::io;
  // Read to the end as it is now (the size only sizes the first block).
  std::size_t have = 0;
  input.bytes.resize(static_cast<std::size_t>(std::max<std::uint64_t>(input.info.size, 1)) + 1);
  while (error == FileError::none) {
    if (have == input.bytes.size()) input.bytes.resize(input.bytes.size() * 2);
    std::size_t got = 0;
    if (!read_some(file, input.bytes.data() + have, input.bytes.size() - have, got)) error = FileError::io;
    if (got == 0) break;
    have += got;
  }
  input.bytes.resize(have);
  close_file(file);
  return error;
}

FileError create_anew(const std::string& name, bool owner_only, NativeFile& file) {
  file = NO_FILE;
  const FileError error = remove_entry(name);
  if (error != FileError::none) return error;
  return create_exclusive(name, owner_only, file);
}

const char* same_file_as_any(const std::string& path, const FileIdentity& opened, std::span<const char* const> names) {
  FileInfo named;
  const bool have_named = info_of_path(path, false, named);
  for (const char* name : names) {
    FileInfo work;
    if (!info_of_path(name, false, work)) continue;
    if ((have_named && same_file(named.identity, work.identity)) || same_file(opened, work.identity)) return name;
  }
  return nullptr;
}

FileError ReplacementFile::create(const std::string& temporary, const std::string& target, bool owner_only) {
  discard();
  temporary_ = temporary;
  target_ = target;
  const FileError error = create_anew(temporary, owner_only, file_);
  created_ = error == FileError::none;
  return error;
}

FileError ReplacementFile::write(std::span<const std::uint8_t> bytes) {
  if (file_ == NO_FILE) return FileError::io;
  return write_all(file_, bytes.data(), bytes.size());
}

FileError ReplacementFile::finish(const FileInfo* like, bool durable) {
  if (file_ == NO_FILE) return FileError::io;
  FileError error = FileError::none;
  if (like != nullptr && !keep_owner_and_permissions(file_, *like)) error = FileError::denied;
  if (error == FileError::none && durable && !flush_to_disk(file_)) error = FileError::io;
  if (!close_file(file_) && error == FileError::none) error = FileError::io;
  file_ = NO_FILE;
  return error;
}

FileError ReplacementFile::replace(bool durable) {
  if (!created_ || file_ != NO_FILE) return FileError::io;
  const FileError error = rename_entry(temporary_, target_);
  if (error != FileError::none) return error;
  created_ = false;  // the file has its name now
  if (durable) flush_directory(directory_of(target_));
  return FileError::none;
}

void ReplacementFile::discard() {
  if (file_ != NO_FILE) close_file(file_);
  file_ = NO_FILE;
  if (created_) (void)remove_entry(temporary_);
  created_ = false;
}

FileError ImageFile::open(const std::string& path, const std::function<void()>& on_wait) {
  close();
  bool told = false;
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const FileError error = open_for_update(path, file_);
    if (error != FileError::none) return error;
    if (lock_exclusive(file_, false) == FileError::busy) {
      if (!told && on_wait) on_wait();
      told = true;
      (void)lock_exclusive(file_, true);
    }
    FileInfo named;
    if (!info_of(file_, info_)) break;
    if (info_of_path(path, true, named) && same_file(info_.identity, named.identity)) {
      target_ = final_target(path);
      return FileError::none;
    }
    close();
  }
  close();
  return FileError::io;
}

FileError ImageFile::read(std::span<std::uint8_t> into) const {
  return read_whole(file_, into.data(), into.size()) ? FileError::none : FileError::io;
}

std::string ImageFile::write_back_copy() const { return name_beside(target_, WRITE_BACK_TAG); }

FileError ImageFile::write_back(std::span<const std::uint8_t> bytes, std::span<const std::uint8_t> loaded) {
  if (bytes.size() == loaded.size() && std::equal(bytes.begin(), bytes.end(), loaded.begin())) {
    close();  // nothing changed: the file is left exactly as it is
    return FileError::none;
  }

  // Another program may have written the image, or put another file under its name.
  FileInfo open_now;
  FileInfo named_now;
  bool same = info_of(file_, open_now) && open_now.size == info_.size && open_now.modified_ns == info_.modified_ns &&
              info_of_path(target_, true, named_now) && same_file(named_now.identity, info_.identity);
  if (same) {
    // Storage that reading fills whole: not zeroed first.
    const std::unique_ptr<std::uint8_t[]> now(new std::uint8_t[loaded.size()]);
    same = read_whole(file_, now.get(), loaded.size()) && std::equal(loaded.begin(), loaded.end(), now.get());
  }
  if (!same) {
    close();
    return FileError::changed;
  }

  ReplacementFile copy;
  FileError error = copy.create(write_back_copy(), target_, true);
  if (error == FileError::none) error = copy.write(bytes);
  if (error == FileError::none) error = copy.finish(&open_now, true);
  // Windows replaces no file that is open: the image's own handle (and its lock) goes first.
  if (REPLACE_NEEDS_CLOSED_TARGET && error == FileError::none) close();
  if (error == FileError::none) error = copy.replace(true);
  close();
  return error;
}

void ImageFile::close() {
  if (file_ != NO_FILE) close_file(file_);
  file_ = NO_FILE;
}

FileError lock_directory(const std::string& path, NativeFile& held, const std::function<void()>& on_wait) {
  held = NO_FILE;
  NativeFile dir = NO_FILE;
  FileError error = open_directory(path, dir);
  if (error != FileError::none) return error;
  error = lock_exclusive(dir, false);
  if (error == FileError::busy) {
    if (on_wait) on_wait();
    error = lock_exclusive(dir, true);
  }
  if (error != FileError::none) {
    close_file(dir);
    return error;
  }
  held = dir;
  return FileError::none;
}

}  // namespace platform
