// Checked file helpers shared by every subsystem that reads inputs or writes working
// files, on top of the platform layer.
//
// Working files (image/format/work_files.hpp) are created only anew: whatever stands
// under the name is removed first (a link itself, never its target; a directory is left
// alone and the creation fails), then the file is created exclusively, never through a
// link.  Every file created so is remembered until the pair that created it has ended
// well (forget_work_files); a run that ends before that removes them at exit.
// Inputs are opened without blocking and only when they are regular files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <span>
#include <string>

#include "image/format/platform.hpp"

// Prints "<name>: <reason>\n" on standard error: why a file was refused or failed.
void report_file_problem(const std::string& name, const char* reason);

// Opens `path` for binary reading only when it names a regular file (after following
// links), without ever blocking on a pipe or device; nullptr otherwise.  `why` (when
// given) receives the reason.
std::FILE* open_regular_for_reading(const std::string& path, platform::FileError* why = nullptr);

// Creates the working file `name` anew (see above) and opens it for reading and writing
// (binary).  nullptr when it cannot be: "<name>: <reason>\n" has then been printed on
// standard error and no file of that name was created.
std::FILE* create_work_file(const std::string& name);

// Creates the working file `name` anew and writes `parts` in order.  false when it
// cannot be created or fully written: the reason has been printed on standard error and
// no file that this call created is left.
bool write_new_file(const std::string& name, std::initializer_list<std::span<const std::uint8_t>> parts);

// Removes a working file by name (a link itself, never a directory) and forgets it.
void remove_work_file(const std::string& name);

// The pair that created the remembered working files has ended well: they stay.
void forget_work_files();

// Removes every remembered working file that still is the file this run created
// (registered as an exit handler by the first creation).
void remove_created_work_files();

// The first of `names` (working files in the current directory) that is the same file as
// `path` itself (not following a final link) or as the open `opened` (may be NO_FILE);
// nullptr when none is.
const char* work_file_clash(const std::string& path, platform::NativeFile opened, std::span<const char* const> names);

// Gives the finished file `from` the name `to` in one step, replacing a file or link of
// that name.  When the two lie on different file systems the bytes are copied to a
// hidden file beside `to`, flushed to disk and renamed over it, and `from` is removed.
// On failure `to` is as it was and the reason is returned.
platform::FileError move_to_output(const std::string& from, const std::string& to);

// Locks the current directory for this run (until the process ends or
// reset_file_io_state), waiting for another run that holds it; prints
// "Waiting for another run in this directory\n" on standard error while it waits.  A
// directory that cannot be opened or locked is used without the lock.
void lock_working_directory();

// Forgets the remembered working files and releases the directory lock (tests).
void reset_file_io_state();
