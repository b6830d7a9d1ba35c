// The tool's file handling on top of the platform layer: inputs read whole, files created
// anew, a file written aside and then put in place of another in one step, the image
// file held open and locked from loading to write-back, and the directory lock.
//
// Files are created only anew: whatever stands under the name is removed first (a link
// itself, never its target; a directory is left alone and the creation fails), then the
// file is created exclusively, never through a link.  Inputs are opened without blocking
// and used only when they are regular files.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "base/platform.hpp"

namespace platform {

// An input, read whole once.
struct InputFile {
  std::vector<std::uint8_t> bytes;
  FileInfo info;  // of the file as it was opened
};

// Opens `path` without blocking, only when it is a regular file, and reads it whole.
FileError read_input(const std::string& path, InputFile& input);

// Removes what stands under `name` and creates the file exclusively (see above).
FileError create_anew(const std::string& name, bool owner_only, NativeFile& file);

// The first of `names` that is the same file as `path` itself (not following a final
// link) or as the open file `opened` (may be invalid); nullptr when none is.
const char* same_file_as_any(const std::string& path, const FileIdentity& opened, std::span<const char* const> names);

// A file written under a temporary name and then given its real name in one step, so
// that the real name holds either its old content or the whole new one.  The temporary
// file is removed by discard() and by the destructor unless it took its name.
class ReplacementFile {
 public:
  ReplacementFile() = default;
  ~ReplacementFile() { discard(); }
  ReplacementFile(const ReplacementFile&) = delete;
  ReplacementFile& operator=(const ReplacementFile&) = delete;

  // Creates `temporary` anew, to replace `target` later.  `owner_only`: readable and
  // writable by the owner alone until finished.
  FileError create(const std::string& temporary, const std::string& target, bool owner_only);
  FileError write(std::span<const std::uint8_t> bytes);
  // Gives the file the permission bits, owner and group of `like` (when not null),
  // flushes it to disk when `durable`, and closes it.
  FileError finish(const FileInfo* like, bool durable);
  // Renames the finished file over the target (a file or link of that name is replaced;
  // a directory is not) and, when `durable`, makes the rename durable.
  FileError replace(bool durable);
  // Closes and removes the temporary file, unless it has taken the target's name.
  void discard();

  const std::string& temporary() const { return temporary_; }

 private:
  std::string temporary_;
  std::string target_;
  NativeFile file_ = NO_FILE;
  bool created_ = false;
};

// The image file, open for reading and writing and locked from loading to write-back.
class ImageFile {
 public:
  ImageFile() = default;
  ~ImageFile() { close(); }
  ImageFile(const ImageFile&) = delete;
  ImageFile& operator=(const ImageFile&) = delete;

  // Opens `path` (a regular file, without blocking) and locks it exclusively.  When
  // another process holds the lock, `on_wait` is called once and the call waits.  The
  // run waited for may have replaced the file: the lock ends on the file the name names.
  FileError open(const std::string& path, const std::function<void()>& on_wait);
  // What the open file is, and the file its name leads to (links followed).
  const FileInfo& info() const { return info_; }
  const std::string& target() const { return target_; }
  // Reads the file's first into.size() bytes as they are now (all of them must be there).
  FileError read(std::span<std::uint8_t> into) const;
  // Puts `bytes` in the image's place, unless they equal `loaded` (then the file is not
  // touched at all): they are written to a hidden file beside it, which gets the image's
  // permission bits and, where the process may set them, its owner and group, is flushed
  // to disk and renamed over the image.  FileError::changed when another program changed
  // or replaced the image since `loaded` was read from it: nothing is written then.  On
  // any failure the image stays as it was.  The file is closed either way.
  FileError write_back(std::span<const std::uint8_t> bytes, std::span<const std::uint8_t> loaded);
  // The hidden copy of a write-back beside the image (a killed run may leave one).
  std::string write_back_copy() const;
  void close();

 private:
  NativeFile file_ = NO_FILE;
  FileInfo info_;
  std::string target_;
};

// Locks directory `path` ("." the current one) for as long as `held` stays open,
// calling `on_wait` once when another process holds it, then waiting.  A directory that
// cannot be opened or locked gives its error and `held` stays NO_FILE.
FileError lock_directory(const std::string& path, NativeFile& held, const std::function<void()>& on_wait);

}  // namespace platform
