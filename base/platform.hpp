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
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

using NativeFile = std::intptr_t;
inline constexpr NativeFile NO_FILE = -1;

// Why a file operation failed, in terms the user can act on (the command line words it).
enum class FileError {
  none,
  missing,        // no such file or directory
  not_regular,    // a directory, device, pipe or anything else that is not a regular file
  is_directory,   // a directory stands under that name
  exists,         // the name was taken between removal and creation
  denied,         // the system refused (permissions, a sticky directory, read-only media)
  cross_device,   // a rename between two file systems
  busy,           // another process holds the lock
  no_space,       // the disk or a file-size limit is full
  io,             // any other failure
  changed,        // another program changed or replaced the file since it was read
  timed_out,      // another process held the lock for longer than the run waits
  linked,         // the file has more than one name (hard links): replacing it would split them
  name_too_long,  // the system takes no name (or no path) that long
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
  std::uint64_t links = 1;  // the number of names (hard links) the file has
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
// Another process may remove the file while it is open (so that a Windows console
// event can remove it); POSIX always allows that.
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

// Locks between runs of the tool.  A file's lock is a lock on one byte far past any
// file's end (LOCK_OFFSET), so that it never stands in the way of reading or writing the
// file: on Linux an open-file-description record lock, which flock() users never meet;
// elsewhere on POSIX flock(); on Windows LockFileEx.  Any number of shared locks, or one
// exclusive lock, held until the handle is closed.  A directory takes an exclusive lock
// of its own kind (flock(); on Windows a named mutex of its identity).
enum class LockKind { shared, exclusive };
inline constexpr std::uint64_t LOCK_OFFSET = 0x7FFFFFFFFFFFFFFEull;
// Takes the lock at once, or returns FileError::busy when another process holds one in
// the way.  An exclusive lock needs a file open for writing (open_for_update).
FileError try_lock_file(NativeFile file, LockKind kind);
// The same for a directory opened by open_directory (always exclusive).
FileError try_lock_directory(NativeFile directory);
// A clock that only goes forward, in milliseconds from an arbitrary start.
std::uint64_t monotonic_ms();
// Sleeps for about `ms` milliseconds.
void pause_for_ms(unsigned ms);
// For a test's death-test process on Windows, which runs the test again instead of being
// forked: its parent holds the locks, which a forked child would share, so every lock is
// taken as held.  Nothing to do elsewhere.
void share_parent_locks();

// Gives the open file the permission bits of `like` and, where the process may set them,
// its owner and group (an ordinary user keeps the group when it belongs to it and
// otherwise its own; failing to change the owner is not an error).  false when the
// permission bits cannot be set.
bool keep_owner_and_permissions(NativeFile file, const FileInfo& like);
// Gives the open file the permission bits `bits` (POSIX; nothing to do on Windows).
bool set_permission_bits(NativeFile file, std::uint32_t bits);
// Copies to `to` the extended attributes of `from` that the process may set, ACLs
// included (Linux: every xattr, POSIX ACLs being system.posix_acl_*; macOS: fcopyfile).
// Failures are ignored: what cannot be set is not kept.  On Windows there is nothing to
// do here: replace_keeping_attributes copies them.
void keep_extended_attributes(NativeFile from, NativeFile to);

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
// As rename_entry, for a file `from` that takes the place of the existing file `to`
// keeping what the system keeps with a file: on Windows `to`'s attributes, access list
// (owner and group where allowed) and named streams are first copied to `from`, which
// then takes the name in one step (ReplaceFileW would carry them, but it moves the old
// file aside first, so a run ended in between would leave nothing under the name);
// elsewhere rename_entry (keep_extended_attributes did that part).  Failures to copy
// them are ignored.
FileError replace_keeping_attributes(const std::string& from, const std::string& to);

// Makes the directory `path` (its parent must exist).  FileError::exists when something
// of that name is there already.
FileError make_directory(const std::string& path);

// The file the name `path` leads to, with every link and "." or ".." part resolved (an
// absolute name); `path` itself when that cannot be found.
std::string resolved_path(const std::string& path);

// The directory part of `path` ("." when it has none) and the name within it.
std::string directory_of(const std::string& path);
std::string base_name_of(const std::string& path);

// The names in directory `directory` ("." the current one), in the order the system
// gives them; empty when it cannot be read.
std::vector<std::string> directory_entries(const std::string& directory);

// Process set-up, before anything is opened: the standard descriptors 0, 1 and 2 are
// made open (on the null device where one is closed, so that no file the tool opens later
// gets one of their numbers and receives its messages); a file-size limit makes a write
// fail with an error the tool reports instead of ending the process half way through a
// file; a write to a closed pipe fails with an error instead of a signal; SIGINT, SIGTERM
// and SIGHUP (on Windows the console's control events) remove the tracked files (below)
// and then end the process as that signal ends it (a signal ignored when the process
// started stays ignored); on Windows `argv` becomes the UTF-8 form of the wide command
// line (letters outside the ANSI code page kept).  false when a standard descriptor could
// not be opened: the process cannot report anything and should end.
bool prepare_process(int argc, char**& argv);

// Writes UTF-8 `text` to `stream` (stdout or stderr) when it is a Windows console, as
// wide text so that every letter shows (after flushing what the stream holds); true when
// it did.  False everywhere else: the caller writes the bytes as they are.
bool write_to_console(std::FILE* stream, std::string_view text);

// True on Windows when the process has a console of its own (started from Explorer, say,
// not from a command prompt): what it prints would vanish with the console.
bool started_in_own_console();

// Waits until a key is pressed on the console (Windows); returns at once elsewhere.
void wait_for_key();

// The tracked files: files this run made and would leave behind if a signal ended it (its
// temporary files, the working files of the pair under way).  The registry is a fixed
// table in static storage, so that the signal handler reads it without allocating; each
// entry holds the name and the identity of the file, and only a file that still has that
// identity is removed.  Every change to it is made while a SignalsHeld is alive, so that
// the handler never sees a name half written (and, on Windows, where the handler runs on
// a thread of its own, never reads the table while it changes).
inline constexpr int TRACKED_FILES = 16;
inline constexpr std::size_t TRACKED_NAME_CAPACITY = 4096;  // bytes, the final 0 included
// Registers the file `path` (identity `identity`) and returns its slot, or -1 when the
// table is full or the name too long (the file is then not removed by a signal).
int track_file(const std::string& path, const FileIdentity& identity);
// The file of `slot` now has the name `path` (after a rename).  A name too long to keep
// ends the registration.
void retrack_file(int slot, const std::string& path);
// Ends the registration of `slot` (-1 is ignored).
void untrack_file(int slot);
// Removes every tracked file that still has its identity and ends the registrations: what
// the handler of a signal does (only async-signal-safe calls on POSIX).
void remove_tracked_files();
// Removes the name `path` when it is the file `identity` (not following a final link);
// true when it was removed.  Async-signal-safe on POSIX.
bool remove_if_same(const char* path, const FileIdentity& identity);

// While alive, the signals of prepare_process are held back (Windows: the control-event
// handler waits), so that a file created or renamed and its registration change together.
class SignalsHeld {
 public:
  SignalsHeld();
  ~SignalsHeld();
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;

 private:
  alignas(16) unsigned char saved_[256];  // the POSIX signal mask as it was (a sigset_t fits)
};

}  // namespace platform
