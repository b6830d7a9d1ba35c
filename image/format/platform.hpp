// The calls that differ between systems, behind one small interface: opening files (always
// binary, never inherited by child processes), positioned reads, writing, flushing to disk,
// replacing a file by another in one step, and the start of a run.  File names are UTF-8 on
// every system.  Nothing else in the tool includes a system header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace platform {

// An open file of the system: a descriptor, or a Windows handle's value.
using FileHandle = std::intptr_t;
inline constexpr FileHandle NO_FILE = -1;

// Called first by the tool's main: on Windows the arguments become UTF-8 (from the wide
// command line) and the console takes UTF-8; elsewhere a file-size limit makes a write fail
// with an error the tool reports, instead of ending the process.  `argv` may be replaced.
void start_run(int argc, char**& argv);

// Opens an existing file for reading and writing; NO_FILE when it cannot be opened.
FileHandle open_existing(const std::string& name);
// Creates `name` or empties it (read and write for the owner), for reading and writing.
FileHandle create_file(const std::string& name);
// Creates a new file beside `target` (same directory, a name no other file has) and puts
// its name in `temp_name`; NO_FILE when it cannot.
FileHandle create_temp_beside(const std::string& target, std::string& temp_name);
// true with the size when `file` is a regular file.
bool regular_file_size(FileHandle file, std::uint64_t& size);
// Reads exactly `count` bytes at `offset`; false on an error or at the end of the file.
bool read_at(FileHandle file, void* dest, std::size_t count, std::uint64_t offset);
// Writes all `count` bytes; false when a write fails or makes no progress.
bool write_all(FileHandle file, const void* data, std::size_t count);
// Gives `file` the permission bits of the file `model` (nothing to do on Windows).
bool copy_permissions(const std::string& model, FileHandle file);
// Makes the file's data durable (fsync; FlushFileBuffers; F_FULLFSYNC where there is one).
bool flush_to_disk(FileHandle file);
// Closes the file; false when the close reports an error.
bool close_file(FileHandle file);

// std::fopen for a UTF-8 name; the mode must say "b" for binary files.
std::FILE* open_stream(const std::string& name, const char* mode);
// Cuts the stream's file to `size` bytes (after flushing it).
bool truncate_stream(std::FILE* stream, std::uint64_t size);
// true when the stream's file is a regular file (a directory or device is not).
bool is_regular_stream(std::FILE* stream);
// Removes a file or an empty directory, as std::remove does on POSIX; false when it cannot.
bool remove_file(const std::string& name);
// true when `name` itself (a link is not followed) is a regular file.
bool is_plain_regular_file(const std::string& name);
// Gives the file `from` the name `to` in one step, replacing a file `to` (no handle of
// either may be open in this process on Windows).  The result is on disk on return where
// the system lets the directory be flushed.
bool replace_file(const std::string& from, const std::string& to);
// The absolute name of an existing file with links resolved; false when there is none.
bool resolved_path(const std::string& name, std::string& resolved);

// putc without the stream lock, for the codec's byte output.
inline int put_byte_unlocked(int byte, std::FILE* stream) {
#if defined(_WIN32)
  return _putc_nolock(byte, stream);
#else
  return putc_unlocked(byte, stream);
#endif
}

}  // namespace platform
