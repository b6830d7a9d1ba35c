// The tool's file handling on top of the platform layer: inputs read whole, files created
// anew, the tool's own hidden files beside another file, a file written aside and then put
// in place of another in one step, the image file held open and locked from loading to
// write-back, the directory lock, and the files a signal that ends the run removes.
//
// Files are created only anew: whatever stands under the name is removed first (a link
// itself, never its target; a directory is left alone and the creation fails), then the
// file is created exclusively, never through a link.  Hidden files get a name of their
// own per run and are created exclusively, without removing anything.  Inputs are opened
// without blocking and used only when they are regular files.  Every file the tool makes
// is tracked (platform::track_file) from its creation until it has become a result, so
// that a signal ending the run removes it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/platform.hpp"

namespace platform {

// An input, read whole once.
struct InputFile {
  std::unique_ptr<std::uint8_t[]> data;  // storage that reading fills, not zeroed first
  std::size_t size = 0;
  FileInfo info;  // of the file as it was opened

  std::span<const std::uint8_t> bytes() const { return {data.get(), size}; }
};

// Opens `path` without blocking, only when it is a regular file, and reads it whole.  A
// read that fails after the open gives FileError::io.
FileError read_input(const std::string& path, InputFile& input);

// Opens `path` as read_input does and reads up to into.size() bytes from its start;
// `got` is how many it read.
FileError read_start(const std::string& path, std::span<std::uint8_t> into, std::size_t& got);

// A file this run made, tracked so that a signal ending the run removes it.  Moves, but
// never copies; the destructor keeps the file and ends the tracking.
class OwnFile {
 public:
  OwnFile() = default;
  ~OwnFile() { release(); }
  OwnFile(OwnFile&& other) noexcept;
  OwnFile& operator=(OwnFile&& other) noexcept;
  OwnFile(const OwnFile&) = delete;
  OwnFile& operator=(const OwnFile&) = delete;

  // Removes the file now, when its name still holds the file this run made (another
  // program may have put its own there since), and ends the tracking.
  void remove();
  // Keeps the file (it is a result now) and ends the tracking.
  void release();
  // The file's name; empty when this holds no file.
  const std::string& path() const { return path_; }

 private:
  friend FileError create_anew(const std::string& name, bool owner_only, NativeFile& file, OwnFile* own);
  friend FileError create_hidden_beside(const std::string& target, const std::string& tag, bool owner_only,
                                        NativeFile& file, OwnFile& own);
  friend class ReplacementFile;
  // Called with a SignalsHeld alive and nothing held: tracks the file `identity` under `path`.
  void start(std::string&& path, const FileIdentity& identity);
  // Called with a SignalsHeld alive: ends the tracking (nothing allocates).
  void end();

  std::string path_;
  FileIdentity identity_;
  int slot_ = -1;
};

// Removes what stands under `name` and creates the file exclusively (see above); when
// `own` is given, the file is tracked by it from the moment it exists.
FileError create_anew(const std::string& name, bool owner_only, NativeFile& file, OwnFile* own);
inline FileError create_anew(const std::string& name, bool owner_only, NativeFile& file) {
  return create_anew(name, owner_only, file, nullptr);
}

// The tool's hidden files beside another file (the replacement of an image, the part file
// of an extraction's output) are named ".<name>.optmix-<tag>-" and HIDDEN_RANDOM_LENGTH
// random lower-case letters and digits.  A name is a file name of at most
// MAX_NAME_BYTES bytes: when <name> would make it longer, it is cut at a UTF-8 character
// boundary and "~" and eight hex digits of a hash of the whole name are put after it.
inline constexpr std::size_t HIDDEN_RANDOM_LENGTH = 10;
inline constexpr std::size_t MAX_NAME_BYTES = 255;
// The part the hidden names for `target` and `tag` begin with: ".<name>.optmix-<tag>-",
// cut as above, without the directory.
std::string hidden_name_start(const std::string& target, const std::string& tag);
// True when `entry` (a name in the target's directory) is a hidden name that starts with
// `start` (as hidden_name_start gives it).
bool is_hidden_name(const std::string& entry, const std::string& start);
// Creates a hidden file for `target` and `tag` beside it, exclusively, under a fresh
// random name (another is tried when the name is taken, so that a file planted under a
// similar name never stops the run); `own` tracks it.
FileError create_hidden_beside(const std::string& target, const std::string& tag, bool owner_only, NativeFile& file,
                               OwnFile& own);

// The first of `names` that is the same file as `path` itself (not following a final
// link) or as the open file `opened` (may be invalid); nullptr when none is.
const char* same_file_as_any(const std::string& path, const FileIdentity& opened, std::span<const char* const> names);

// How a run waits for a lock that another process holds: `on_wait` is called once, when
// the lock is first found held; then the lock is tried again and again until it is had,
// or until `timeout_seconds` have passed (FileError::timed_out).
inline constexpr double DEFAULT_LOCK_TIMEOUT_SECONDS = 30;
struct LockWait {
  std::function<void()> on_wait;
  double timeout_seconds = DEFAULT_LOCK_TIMEOUT_SECONDS;
};

// A file written under a temporary name and then given its real name in one step, so
// that the real name holds either its old content or the whole new one.  The temporary
// file is tracked, and removed by discard() and by the destructor unless it took its name.
class ReplacementFile {
 public:
  ReplacementFile() = default;
  ~ReplacementFile() { discard(); }
  ReplacementFile(const ReplacementFile&) = delete;
  ReplacementFile& operator=(const ReplacementFile&) = delete;

  // Creates `temporary` anew, to replace `target` later.  `owner_only`: readable and
  // writable by the owner alone until finished.
  FileError create(const std::string& temporary, const std::string& target, bool owner_only);
  // Creates a hidden file of this run's own beside `target` (create_hidden_beside), to
  // replace `target` later.
  FileError create_beside(const std::string& target, const std::string& tag, bool owner_only);
  FileError write(std::span<const std::uint8_t> bytes);
  // Gives the file the permission bits `bits` (before finish).
  FileError set_permissions(std::uint32_t bits);
  // Gives the file the permission bits, owner and group of `like` (when not null) and
  // the extended attributes and ACLs of the open file `attributes_from` (when not NO_FILE)
  // where the process may set them, flushes it to disk when `durable`, and closes it.
  FileError finish(const FileInfo* like, bool durable, NativeFile attributes_from = NO_FILE);
  // Renames the finished file over the target (a file or link of that name is replaced;
  // a directory is not) and, when `durable`, makes the rename durable.  The file is no
  // longer tracked.
  FileError replace(bool durable);
  // The same, the file staying tracked under the target's name by `kept` (a working file
  // of the pair under way).
  FileError replace(bool durable, OwnFile& kept);
  // The same as replace(durable) for a file that takes the place of an existing one with
  // what the system keeps with its name (replace_keeping_attributes).
  FileError replace_keeping_attributes(bool durable);
  // Closes and removes the temporary file, unless it has taken the target's name.
  void discard();

  const std::string& temporary() const { return own_.path(); }

 private:
  std::string target_;
  NativeFile file_ = NO_FILE;
  OwnFile own_;

  FileError rename_over_target(bool durable, bool keep_attributes, OwnFile* kept);
};

// The image file, open and locked from loading to write-back.
class ImageFile {
 public:
  ImageFile() = default;
  ~ImageFile() { close(); }
  ImageFile(const ImageFile&) = delete;
  ImageFile& operator=(const ImageFile&) = delete;

  // Opens `path` (a regular file, without blocking) and locks it: for reading and writing
  // with an exclusive lock when `for_update`, otherwise for reading with a shared lock
  // (readers never wait for one another).  A lock another process holds is waited for as
  // `wait` says (FileError::timed_out at its end).  The run waited for may have replaced
  // the file: the lock ends on the file the name names.
  FileError open(const std::string& path, bool for_update, const LockWait& wait);
  // The same for update, calling `on_wait` (may be empty) as LockWait does.
  FileError open(const std::string& path, const std::function<void()>& on_wait);
  // What the open file is, and the file its name leads to (links followed).
  const FileInfo& info() const { return info_; }
  const std::string& target() const { return target_; }
  // Reads the file's first into.size() bytes as they are now (all of them must be there).
  FileError read(std::span<std::uint8_t> into) const;
  // Removes the hidden copies that killed write-backs left beside the image (found by
  // their names); failures are ignored.
  void remove_stale_copies() const;
  // Puts `bytes` in the image's place, unless they equal `loaded` (then the file is not
  // touched at all): they are written to a hidden file beside it, which gets the image's
  // permission bits, extended attributes and ACLs and, where the process may set them,
  // its owner and group, and is flushed to disk; then the image is compared with `loaded`
  // once more, and the copy is renamed over it.  FileError::changed when another program
  // changed or replaced the image since `loaded` was read from it; FileError::linked when
  // the image has more than one name (a rename would leave the other names on the old
  // bytes); FileError::denied when it was opened for reading only: nothing is written
  // then.  On any failure the image stays as it was.  The file is closed either way.
  FileError write_back(std::span<const std::uint8_t> bytes, std::span<const std::uint8_t> loaded);
  // Called by write_back once the copy is on the disk, just before that last look at the
  // image: where a test plays another program that ignores the lock.
  void set_before_last_look(std::function<void()> hook) { before_last_look_ = std::move(hook); }
  void close();

 private:
  NativeFile file_ = NO_FILE;
  FileInfo info_;
  std::string target_;
  bool for_update_ = false;
  std::function<void()> before_last_look_;

  bool unchanged_since_loading(std::span<const std::uint8_t> loaded, FileInfo& now) const;
};

// Locks directory `path` ("." the current one) for as long as `held` stays open, waiting
// as `wait` says when another process holds it.  A directory that cannot be opened or
// locked gives its error (FileError::timed_out when the wait ended) and `held` stays
// NO_FILE.
FileError lock_directory(const std::string& path, NativeFile& held, const LockWait& wait);

}  // namespace platform
