// The Windows implementation of the platform layer.  Names are UTF-8 in the tool and
// UTF-16 for the system; handles are binary by nature and never inherited.  A lock is a
// byte-range lock past any file's end on the file's own handle (so that reads and writes
// by anyone are never blocked by it), or, for a directory, which cannot be range-locked,
// a named mutex for that directory's identity; both end with the handle or the process.
// A console control event runs its handler on a thread of its own: the handler takes the
// tracked-file lock for good, removes the tracked files and lets the system end the
// process as for any console program; the run's thread waits at its next change of the
// table.
#include "base/platform.hpp"

#if defined(_WIN32)

#ifndef NOMINMAX
#define NOMINMAX
#endif
// <windows.h> first: the other system headers need its definitions.
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

namespace platform {

namespace {

std::wstring wide(const std::string& utf8) {
  if (utf8.empty()) return {};
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  if (n <= 0) return {};
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string narrow(const wchar_t* text) {
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return {};
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  out.resize(static_cast<std::size_t>(n - 1));
  return out;
}

HANDLE handle_of(NativeFile file) { return reinterpret_cast<HANDLE>(file); }
NativeFile native(HANDLE h) { return h == INVALID_HANDLE_VALUE ? NO_FILE : reinterpret_cast<NativeFile>(h); }

FileError from_error(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_NETPATH: return FileError::missing;
    case ERROR_DIRECTORY: return FileError::is_directory;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
    case ERROR_DIR_NOT_EMPTY: return FileError::exists;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_WRITE_PROTECT:
    case ERROR_CANT_ACCESS_FILE: return FileError::denied;
    case ERROR_NOT_SAME_DEVICE: return FileError::cross_device;
    case ERROR_FILENAME_EXCED_RANGE: return FileError::name_too_long;
    case ERROR_LOCK_VIOLATION: return FileError::busy;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return FileError::no_space;
    default: return FileError::io;
  }
}

std::int64_t nanoseconds(const FILETIME& t) {
  const std::uint64_t ticks = (std::uint64_t{t.dwHighDateTime} << 32) | t.dwLowDateTime;  // 100 ns
  return static_cast<std::int64_t>(ticks) * 100;
}

// Others may read and write a file while the tool has it open, as on POSIX (the tool's
// own lock keeps its runs apart), but not rename or delete it under the tool.
constexpr DWORD SHARING = FILE_SHARE_READ | FILE_SHARE_WRITE;
// A file the tool creates may also be removed while open: a console event removes the
// tracked files while the run's thread may still hold them.
constexpr DWORD CREATED_SHARING = SHARING | FILE_SHARE_DELETE;

// Held while the tracked-file table changes, and for good by the control-event handler.
SRWLOCK tracked_lock = SRWLOCK_INIT;

FileError open_regular(const std::string& path, DWORD access, NativeFile& file) {
  file = NO_FILE;
  // FILE_FLAG_BACKUP_SEMANTICS lets a directory open too, so that it is told apart.
  const HANDLE h = ::CreateFileW(wide(path).c_str(), access, SHARING, nullptr, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return from_error(::GetLastError());
  FileInfo info;
  if (::GetFileType(h) != FILE_TYPE_DISK || !info_of(native(h), info) || !info.regular) {
    ::CloseHandle(h);
    return FileError::not_regular;
  }
  file = native(h);
  return FileError::none;
}

// The named mutexes that lock directories, by the handle they were taken for.
struct DirectoryLock {
  NativeFile directory;
  HANDLE mutex;
};
std::vector<DirectoryLock> directory_locks;

FileError lock_directory_now(NativeFile file) {
  FileInfo info;
  if (!info_of(file, info)) return FileError::io;
  wchar_t name[96];
  std::swprintf(name, sizeof name / sizeof name[0], L"Local\\optmix-directory-%llx-%llx",
                static_cast<unsigned long long>(info.identity.device),
                static_cast<unsigned long long>(info.identity.index));
  const HANDLE mutex = ::CreateMutexW(nullptr, FALSE, name);
  if (mutex == nullptr) return FileError::io;
  const DWORD got = ::WaitForSingleObject(mutex, 0);
  if (got != WAIT_OBJECT_0 && got != WAIT_ABANDONED) {
    ::CloseHandle(mutex);
    return got == WAIT_TIMEOUT ? FileError::busy : FileError::io;
  }
  directory_locks.push_back({file, mutex});
  return FileError::none;
}

// Set in a death-test process: the parent holds the locks.
bool parent_holds_locks = false;

// The UTF-8 arguments, alive for the whole run.
std::vector<std::string> utf8_arguments;
std::vector<char*> utf8_argv;

}  // namespace

bool info_of(NativeFile file, FileInfo& info) {
  info = FileInfo{};
  BY_HANDLE_FILE_INFORMATION by{};
  if (!::GetFileInformationByHandle(handle_of(file), &by)) return false;
  info.identity =
      FileIdentity{by.dwVolumeSerialNumber, (std::uint64_t{by.nFileIndexHigh} << 32) | by.nFileIndexLow, true};
  info.directory = (by.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  info.regular = !info.directory && !(by.dwFileAttributes & FILE_ATTRIBUTE_DEVICE);
  info.link = (by.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  info.size = (std::uint64_t{by.nFileSizeHigh} << 32) | by.nFileSizeLow;
  info.modified_ns = nanoseconds(by.ftLastWriteTime);
  info.changed_ns = 0;
  info.permissions = (by.dwFileAttributes & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;
  info.links = by.nNumberOfLinks;
  return true;
}

bool info_of_path(const std::string& path, bool follow_links, FileInfo& info) {
  info = FileInfo{};
  const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (follow_links ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
  const HANDLE h = ::CreateFileW(wide(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  const bool ok = info_of(native(h), info);
  if (follow_links) info.link = false;
  ::CloseHandle(h);
  return ok;
}

FileError open_for_reading(const std::string& path, NativeFile& file) { return open_regular(path, GENERIC_READ, file); }

FileError open_for_update(const std::string& path, NativeFile& file) {
  // A read-only file is not opened for writing, even where the system would let an
  // administrator (or Wine's root) do so.
  const DWORD attributes = ::GetFileAttributesW(wide(path).c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) &&
      !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    file = NO_FILE;
    return FileError::denied;
  }
  return open_regular(path, GENERIC_READ | GENERIC_WRITE, file);
}

FileError create_exclusive(const std::string& path, bool, NativeFile& file) {
  // CREATE_NEW fails on any existing name, a link included: nothing is written through one.
  // Windows files have no permission bits; the directory's access rules apply.
  const HANDLE h = ::CreateFileW(wide(path).c_str(), GENERIC_READ | GENERIC_WRITE, CREATED_SHARING, nullptr, CREATE_NEW,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
  file = native(h);
  if (h != INVALID_HANDLE_VALUE) return FileError::none;
  const DWORD error = ::GetLastError();
  if (error == ERROR_ACCESS_DENIED) {
    const DWORD a = ::GetFileAttributesW(wide(path).c_str());
    if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY)) return FileError::exists;
  }
  return from_error(error);
}

FileError open_directory(const std::string& path, NativeFile& file) {
  const HANDLE h =
      ::CreateFileW(wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  file = native(h);
  return h == INVALID_HANDLE_VALUE ? from_error(::GetLastError()) : FileError::none;
}

bool close_file(NativeFile file) {
  if (file == NO_FILE) return false;
  for (auto it = directory_locks.begin(); it != directory_locks.end(); ++it)
    if (it->directory == file) {
      ::ReleaseMutex(it->mutex);
      ::CloseHandle(it->mutex);
      directory_locks.erase(it);
      break;
    }
  return ::CloseHandle(handle_of(file)) != 0;
}

bool read_some(NativeFile file, std::uint8_t* data, std::size_t count, std::size_t& got) {
  got = 0;
  DWORD n = 0;
  const DWORD want = count > 0x40000000u ? 0x40000000u : static_cast<DWORD>(count);
  if (!::ReadFile(handle_of(file), data, want, &n, nullptr)) return ::GetLastError() == ERROR_HANDLE_EOF;
  got = n;
  return true;
}

bool read_at(NativeFile file, std::uint64_t offset, std::uint8_t* data, std::size_t count, std::size_t& got) {
  got = 0;
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD n = 0;
  const DWORD want = count > 0x40000000u ? 0x40000000u : static_cast<DWORD>(count);
  // A synchronous handle's position moves with a positioned read; the callers read the
  // image only by position.
  if (!::ReadFile(handle_of(file), data, want, &n, &at)) return ::GetLastError() == ERROR_HANDLE_EOF;
  got = n;
  return true;
}

FileError write_all(NativeFile file, const std::uint8_t* data, std::size_t count) {
  std::size_t done = 0;
  while (done < count) {
    const std::size_t left = count - done;
    const DWORD want = left > 0x40000000u ? 0x40000000u : static_cast<DWORD>(left);
    DWORD put = 0;
    if (!::WriteFile(handle_of(file), data + done, want, &put, nullptr)) return from_error(::GetLastError());
    if (put == 0) return FileError::io;
    done += put;
  }
  return FileError::none;
}

bool set_size(NativeFile file, std::uint64_t size) {
  FILE_END_OF_FILE_INFO end{};
  end.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
  return ::SetFileInformationByHandle(handle_of(file), FileEndOfFileInfo, &end, sizeof end) != 0;
}

bool flush_to_disk(NativeFile file) { return ::FlushFileBuffers(handle_of(file)) != 0; }

// A rename done with MOVEFILE_WRITE_THROUGH is on the disk when it returns.
void flush_directory(const std::string&) {}

std::uint64_t monotonic_ms() { return ::GetTickCount64(); }

void pause_for_ms(unsigned ms) { ::Sleep(ms); }

void share_parent_locks() { parent_holds_locks = true; }

FileError try_lock_file(NativeFile file, LockKind kind) {
  if (parent_holds_locks) return FileError::none;
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(LOCK_OFFSET);  // one byte far past any file's end
  at.OffsetHigh = static_cast<DWORD>(LOCK_OFFSET >> 32);
  const DWORD flags = (kind == LockKind::exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0) | LOCKFILE_FAIL_IMMEDIATELY;
  if (::LockFileEx(handle_of(file), flags, 0, 1, 0, &at)) return FileError::none;
  const DWORD error = ::GetLastError();
  return error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING ? FileError::busy : from_error(error);
}

FileError try_lock_directory(NativeFile directory) {
  if (parent_holds_locks) return FileError::none;
  return lock_directory_now(directory);
}

bool keep_owner_and_permissions(NativeFile, const FileInfo&) {
  // The new file takes its access rules from the directory, as the old one did; there
  // are no permission bits to copy (a read-only image is never loaded for writing).
  return true;
}

std::vector<std::string> directory_entries(const std::string& directory) {
  // The system's own calls: a failed allocation throws (std::filesystem's calls that
  // report errors by code end the process instead).
  std::vector<std::string> names;
  WIN32_FIND_DATAW found{};
  const HANDLE search = ::FindFirstFileW(wide(directory + "\\*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return names;
  try {
    do {
      const std::string name = narrow(found.cFileName);
      if (name != "." && name != "..") names.push_back(name);
    } while (::FindNextFileW(search, &found));
  } catch (...) {
    ::FindClose(search);
    throw;
  }
  ::FindClose(search);
  return names;
}

bool set_permission_bits(NativeFile, std::uint32_t) { return true; }

// replace_keeping_attributes copies them, by the files' names.
void keep_extended_attributes(NativeFile, NativeFile) {}

FileError remove_entry(const std::string& path) {
  const std::wstring name = wide(path);
  const DWORD a = ::GetFileAttributesW(name.c_str());
  if (a == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = ::GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? FileError::none : from_error(error);
  }
  // A link to a directory is removed as a directory entry; a real directory is refused.
  if ((a & FILE_ATTRIBUTE_DIRECTORY) && !(a & FILE_ATTRIBUTE_REPARSE_POINT)) return FileError::is_directory;
  const BOOL removed = (a & FILE_ATTRIBUTE_DIRECTORY) ? ::RemoveDirectoryW(name.c_str()) : ::DeleteFileW(name.c_str());
  if (!removed) {
    const DWORD error = ::GetLastError();
    if (error != ERROR_FILE_NOT_FOUND) return from_error(error);
  }
  return FileError::none;
}

FileError rename_entry(const std::string& from, const std::string& to) {
  if (::MoveFileExW(wide(from).c_str(), wide(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return FileError::none;
  const DWORD error = ::GetLastError();
  if (error == ERROR_ACCESS_DENIED) {
    const DWORD a = ::GetFileAttributesW(wide(to).c_str());
    if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY)) return FileError::is_directory;
  }
  return from_error(error);
}

namespace {

// Copies the named streams of `source` (not its unnamed data) to `dest`; failures ignored.
void copy_named_streams(const std::wstring& source, const std::wstring& dest) {
  WIN32_FIND_STREAM_DATA stream{};
  const HANDLE search = ::FindFirstStreamW(source.c_str(), FindStreamInfoStandard, &stream, 0);
  if (search == INVALID_HANDLE_VALUE) return;
  std::vector<char> buffer(0x10000);
  do {
    const std::wstring name = stream.cStreamName;  // ":name:$DATA"
    if (name == L"::$DATA") continue;
    const HANDLE in = ::CreateFileW((source + name).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (in == INVALID_HANDLE_VALUE) continue;
    const HANDLE out =
        ::CreateFileW((dest + name).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (out != INVALID_HANDLE_VALUE) {
      DWORD got = 0;
      while (::ReadFile(in, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr) && got > 0) {
        DWORD put = 0;
        if (!::WriteFile(out, buffer.data(), got, &put, nullptr) || put != got) break;
      }
      ::CloseHandle(out);
    }
    ::CloseHandle(in);
  } while (::FindNextStreamW(search, &stream));
  ::FindClose(search);
}

// Copies the security descriptor parts of `source` the process may set (the access
// list; owner and group where allowed) to `dest`; failures ignored.
void copy_security(const std::wstring& source, const std::wstring& dest) {
  for (const SECURITY_INFORMATION parts :
       {SECURITY_INFORMATION{DACL_SECURITY_INFORMATION}, SECURITY_INFORMATION{OWNER_SECURITY_INFORMATION},
        SECURITY_INFORMATION{GROUP_SECURITY_INFORMATION}}) {
    DWORD size = 0;
    ::GetFileSecurityW(source.c_str(), parts, nullptr, 0, &size);
    if (size == 0) continue;
    std::vector<unsigned char> descriptor(size);
    if (::GetFileSecurityW(source.c_str(), parts, descriptor.data(), size, &size))
      (void)::SetFileSecurityW(dest.c_str(), parts, descriptor.data());
  }
}

}  // namespace

FileError replace_keeping_attributes(const std::string& from, const std::string& to) {
  // ReplaceFileW would carry these itself, but it is no single step: it moves the old file
  // aside before the new one takes its name, so a run ended in between would leave no file
  // under the name.  They are copied to the new file instead, which then takes the name
  // by one rename.  Everything that allocates comes first.
  const std::wstring replaced = wide(to);
  const std::wstring replacement = wide(from);
  copy_named_streams(replaced, replacement);
  copy_security(replaced, replacement);
  const DWORD attributes = ::GetFileAttributesW(replaced.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES)
    (void)::SetFileAttributesW(replacement.c_str(),
                               attributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                                             FILE_ATTRIBUTE_NOT_CONTENT_INDEXED));
  if (::MoveFileExW(replacement.c_str(), replaced.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return FileError::none;
  return from_error(::GetLastError());
}

bool remove_if_same(const char* path, const FileIdentity& identity) {
  FileInfo now;
  if (!info_of_path(path, false, now) || !same_file(now.identity, identity)) return false;
  return ::DeleteFileW(wide(path).c_str()) != 0;
}

namespace {

// The console's control events: the tracked files go, then the next handler (the
// system's) ends the process as it ends any console program on that event.
BOOL WINAPI end_by_console_event(DWORD) {
  ::AcquireSRWLockExclusive(&tracked_lock);  // held for good: the run changes the table no more
  remove_tracked_files();
  return FALSE;
}

// A standard stream that has no handle (a program started without a console, or with a
// handle left out) is given the null device under its own number, so that writing to it
// succeeds.  The C runtime marks such a stream with no number at all (and then reopens
// nothing), so the number is put back into the stream itself where its layout is known
// (msvcrt); the system's standard handle follows.
void ensure_open(std::FILE* stream, int number, DWORD which, int flags) {
  const int now = ::_fileno(stream);
  if (now >= 0) {
    const intptr_t handle = ::_get_osfhandle(now);
    if (handle != -1 && handle != -2 && handle != 0) return;
  }
  const int null = ::_open("NUL", flags);
  if (null < 0) return;
  if (null != number) {
    const bool moved = ::_dup2(null, number) == 0;
    ::_close(null);
    if (!moved) return;
  }
#if !defined(_UCRT)
  stream->_file = number;
#endif
  ::SetStdHandle(which, reinterpret_cast<HANDLE>(::_get_osfhandle(number)));
}

}  // namespace

SignalsHeld::SignalsHeld() { ::AcquireSRWLockExclusive(&tracked_lock); }

SignalsHeld::~SignalsHeld() { ::ReleaseSRWLockExclusive(&tracked_lock); }

bool write_to_console(std::FILE* stream, std::string_view text) {
  const HANDLE h = ::GetStdHandle(stream == stderr ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  if (h == nullptr || h == INVALID_HANDLE_VALUE || !::GetConsoleMode(h, &mode)) return false;
  std::fflush(stream);
  if (text.empty()) return true;
  const std::wstring wide_text = wide(std::string(text));
  DWORD written = 0;
  ::WriteConsoleW(h, wide_text.data(), static_cast<DWORD>(wide_text.size()), &written, nullptr);
  return true;
}

bool started_in_own_console() {
  // Under Wine a program started from a Unix shell is alone on its console too, with
  // no Explorer about: the shell's user typed the command.
  if (const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
      ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr)
    return false;
  DWORD processes[2];
  return ::GetConsoleProcessList(processes, 2) == 1;
}

void wait_for_key() {
  const HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  if (in == nullptr || in == INVALID_HANDLE_VALUE || !::GetConsoleMode(in, &mode)) return;
  ::FlushConsoleInputBuffer(in);
  for (;;) {
    INPUT_RECORD record;
    DWORD got = 0;
    if (!::ReadConsoleInputW(in, &record, 1, &got) || got == 0) return;
    if (record.EventType == KEY_EVENT && record.Event.KeyEvent.bKeyDown) return;
  }
}

FileError make_directory(const std::string& path) {
  if (::CreateDirectoryW(wide(path).c_str(), nullptr)) return FileError::none;
  const DWORD error = ::GetLastError();
  return error == ERROR_ALREADY_EXISTS ? FileError::exists : from_error(error);
}

std::string resolved_path(const std::string& path) {
  std::error_code ec;
  const std::filesystem::path target =
      std::filesystem::canonical(std::filesystem::path(std::u8string(path.begin(), path.end())), ec);
  if (ec) return path;
  const std::u8string text = target.u8string();
  return std::string(text.begin(), text.end());
}

bool prepare_process(int argc, char**& argv) {
  ensure_open(stdin, 0, STD_INPUT_HANDLE, _O_RDONLY | _O_TEXT);
  ensure_open(stdout, 1, STD_OUTPUT_HANDLE, _O_WRONLY | _O_TEXT);
  ensure_open(stderr, 2, STD_ERROR_HANDLE, _O_WRONLY | _O_TEXT);
  ::SetConsoleCtrlHandler(end_by_console_event, TRUE);
  // The arguments as typed, in UTF-8, from the wide command line (the narrow one is in
  // the ANSI code page and loses every letter outside it); the console shows UTF-8.
  int count = 0;
  wchar_t** wide_argv = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (wide_argv != nullptr && count == argc) {
    utf8_arguments.clear();
    for (int i = 0; i < count; ++i) utf8_arguments.push_back(narrow(wide_argv[i]));
    utf8_argv.clear();
    for (std::string& a : utf8_arguments) utf8_argv.push_back(a.data());
    utf8_argv.push_back(nullptr);
    argv = utf8_argv.data();
  }
  if (wide_argv != nullptr) ::LocalFree(wide_argv);
  ::SetConsoleOutputCP(CP_UTF8);
  return true;
}

}  // namespace platform

#endif
