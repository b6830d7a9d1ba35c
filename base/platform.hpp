// The platform layer: every file-system and process call that differs between systems.
// Nothing else in the tool includes a system header; the rest of the code sees only the
// portable declarations below.  platform.cpp holds the POSIX implementation,
// platform_windows.cpp the Windows one.
//
// A NativeFile is the system's own handle (a descriptor on POSIX, a HANDLE on Windows),
// carried as an integer; NO_FILE means none.  Every open is binary and not inherited by
// child processes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

using NativeFile = std::intptr_t;
inline constexpr NativeFile NO_FILE = -1;

// Why a file operation failed, in terms the user can act on (the command line words it).
enum class FileError {
  none,
  missing,       // no such file or directory
  not_regular,   // a directory, device, pipe or anything else that is not a regular file
  is_directory,  // a directory stands under that name
  exists,        // the name was taken between removal and creation
  denied,        // the system refused (permissions, a sticky directory, read-only media)
  cross_device,  // a rename between two file systems
  busy,          // another process holds the lock
  no_space,      // the disk or a file-size limit is full
  io,            // any other failure
  changed,       // another program changed or replaced the file since it was read
};

// What identifies a file across names: device and inode on POSIX, volume serial number
// and file index on Windows.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t index = 0;
  bool valid = false;
};

// True when both identities are valid and name the same file.
bool same_file(const FileIdentity& a, const FileIdentity& b);

// What the tool needs to know about a file.
struct FileInfo {
  FileIdentity identity;
  bool regular = false;
  bool directory = false;
  bool link = false;  // only from info_of_path without following links
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;   // modification time in nanoseconds
  std::int64_t changed_ns = 0;    // status-change time (POSIX), 0 where unknown
  std::uint32_t permissions = 0;  // permission bits (POSIX mode & 07777)
  std::uint32_t owner = 0;
  std::uint32_t group = 0;
};

// Information about an open file.  false when it cannot be had.
bool info_of(NativeFile file, FileInfo& info);
// Information about a name, following a final symbolic link when `follow_links`.
// false when the name does not exist (or cannot be examined).
bool info_of_path(const std::string& path, bool follow_links, FileInfo& info);

// Opens `path` for reading without blocking on a pipe or device, and keeps it open only
// when it is a regular file (after following links); reads then block as usual.
FileError open_for_reading(const std::string& path, NativeFile& file);
// The same for reading and writing, without creating (the image).
FileError open_for_update(const std::string& path, NativeFile& file);
// Creates `path` for reading and writing, only when no file, link or anything else has
// that name, never through a symbolic link.  `owner_only`: readable and writable by the
// owner alone; otherwise as the process's defaults allow (0666 less the umask on POSIX).
FileError create_exclusive(const std::string& path, bool owner_only, NativeFile& file);
// Opens a directory so that it can be locked ("." is the current directory).
FileError open_directory(const std::string& path, NativeFile& file);

bool close_file(NativeFile file);

// Reads up to `count` bytes at the current position; `got` 0 at the end of the file.
bool read_some(NativeFile file, std::uint8_t* data, std::size_t count, std::size_t& got);
// Reads up to `count` bytes at `offset` without moving the position.
bool read_at(NativeFile file, std::uint64_t offset, std::uint8_t* data, std::size_t count, std::size_t& got);
// Writes all `count` bytes at the current position, retrying after interruptions.
FileError write_all(NativeFile file, const std::uint8_t* data, std::size_t count);
// Cuts or extends the file to `size` bytes.
bool set_size(NativeFile file, std::uint64_t size);
// Flushes the file's data to the disk.
bool flush_to_disk(NativeFile file);
// Makes a rename in `directory` durable where the system needs that; failures ignored.
void flush_directory(const std::string& directory);

// Takes an exclusive advisory lock on the whole open file (or directory), held until the
// file is closed.  `wait` false: FileError::busy at once when another process holds it.
FileError lock_exclusive(NativeFile file, bool wait);
// For a test's death-test process on Windows, which runs the test again instead of being
// forked: its parent holds the locks, which a forked child would share, so every lock is
// taken as held.  Nothing to do elsewhere.
void share_parent_locks();

// Gives the open file the permission bits of `like` and, where the process may set them,
// its owner and group (an ordinary user keeps the group when it belongs to it and
// otherwise its own; failing to change the owner is not an error).  false when the
// permission bits cannot be set.
bool keep_owner_and_permissions(NativeFile file, const FileInfo& like);

// Removes the name `path`: a symbolic link itself, never its target; a directory is
// refused (is_directory).  A missing name is no error.
FileError remove_entry(const std::string& path);
// Renames `from` to `to` in one step, replacing an existing file or link `to`.  Where
// REPLACE_NEEDS_CLOSED_TARGET, no handle of `to` may be open in this process (Windows).
FileError rename_entry(const std::string& from, const std::string& to);
#if defined(_WIN32)
inline constexpr bool REPLACE_NEEDS_CLOSED_TARGET = true;
#else
inline constexpr bool REPLACE_NEEDS_CLOSED_TARGET = false;
#endif

// The directory part of `path` ("." when it has none) and the name within it.
std::string directory_of(const std::string& path);
std::string base_name_of(const std::string& path);
// A hidden name beside `target`, in the same directory: ".<name>.optmix-<tag>".  A file
// written there can replace `target` by rename_entry, which never crosses file systems.
std::string name_beside(const std::string& target, const std::string& tag);

// The names in directory `directory` ("." the current one), in the order the system
// gives them; empty when it cannot be read.
std::vector<std::string> directory_entries(const std::string& directory);

// Process set-up: a file-size limit makes a write fail with an error the tool reports,
// instead of ending the process half way through a file; on Windows `argv` becomes the
// UTF-8 form of the wide command line (letters outside the ANSI code page kept).
void prepare_process(int argc, char**& argv);

}  // namespace platform
