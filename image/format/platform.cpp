// The system calls behind platform.hpp: POSIX descriptors, or Win32 handles with wide
// (UTF-16) names converted from UTF-8.  On Windows a file opened here is binary by
// construction (Win32 handles have no text mode) and a stream is opened with "b" by its
// callers; handles are never inherited.
#include "image/format/platform.hpp"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <shellapi.h>
#include <io.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#endif

namespace platform {

#if defined(_WIN32)

namespace {

std::wstring wide(const std::string& utf8) {
  if (utf8.empty()) return {};
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  // If the conversion fails, n is 0 and an empty string comes back.
  std::wstring out(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string narrow(const wchar_t* text) {
  // A length of -1 makes the count include the terminating NUL, so n <= 1 means an empty text or a
  // failed conversion; the resize at the end drops that NUL.
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return {};
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  out.resize(static_cast<std::size_t>(n - 1));
  return out;
}

// A FileHandle holds the HANDLE's value unchanged; open_with converts in the other direction.
HANDLE handle_of(FileHandle file) { return reinterpret_cast<HANDLE>(file); }

FileHandle open_with(const std::string& name, DWORD disposition, DWORD attributes) {
  // Others may read and write the file while this run has it open (as on POSIX), not
  // rename or delete it.
  const HANDLE h = ::CreateFileW(wide(name).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                 disposition, attributes, nullptr);
  // INVALID_HANDLE_VALUE is turned into NO_FILE so that callers test a single sentinel on every
  // system.
  return h == INVALID_HANDLE_VALUE ? NO_FILE : reinterpret_cast<FileHandle>(h);
}

// The UTF-8 arguments live for the whole run.
std::vector<std::string> utf8_arguments;
// These pointers point into the strings of utf8_arguments, so that vector must not change after
// argv has been pointed here.
std::vector<char*> utf8_argv;

}  // namespace

void start_run(int argc, char**& argv) {
  int count = 0;
  wchar_t** wide_argv = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  // If the wide command line cannot be split, or its count differs from argc, the original argv is
  // kept.
  if (wide_argv == nullptr || count != argc) return;
  utf8_arguments.clear();
  for (int i = 0; i < count; ++i) utf8_arguments.push_back(narrow(wide_argv[i]));
  ::LocalFree(wide_argv);
  utf8_argv.clear();
  for (auto& a : utf8_arguments) utf8_argv.push_back(a.data());
  // The null entry at argv[argc] keeps the layout that main's argv has.
  utf8_argv.push_back(nullptr);
  argv = utf8_argv.data();
  ::SetConsoleOutputCP(CP_UTF8);
}

FileHandle open_existing(const std::string& name) {
  // A read-only file is not opened for writing, even where the system would let an
  // administrator (or Wine's root) do so.
  const DWORD a = ::GetFileAttributesW(wide(name).c_str());
  // If the attributes cannot be read, the open is still tried and reports any failure as NO_FILE.
  if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_READONLY)) return NO_FILE;
  return open_with(name, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
}

FileHandle create_file(const std::string& name) {
  return open_with(name, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL);
}

FileHandle create_temp_beside(const std::string& target, std::string& temp_name) {
  // The path is split in its UTF-16 form, and the directory and file name are converted back to
  // UTF-8 afterwards.
  const std::filesystem::path t(wide(target));
  const std::string dir = narrow(t.parent_path().c_str());
  const std::string base = narrow(t.filename().c_str());
  static unsigned counter = 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    // The counter changes on every attempt, so two attempts within the same tick still produce
    // different tags.
    const unsigned tag = (::GetCurrentProcessId() << 12) ^ (::GetTickCount() + ++counter * 7919u);
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, ".optmix-%08x", tag);
    temp_name = dir + "\\." + base + suffix;
    // CREATE_NEW fails on an existing name, so a file that is already there is never reused.
    const FileHandle h = open_with(temp_name, CREATE_NEW, FILE_ATTRIBUTE_NORMAL);
    if (h != NO_FILE) return h;
    // Only a name collision leads to another attempt; any other error ends the search after at
    // most 100 tries.
    if (::GetLastError() != ERROR_FILE_EXISTS && ::GetLastError() != ERROR_ALREADY_EXISTS) break;
  }
  temp_name.clear();
  return NO_FILE;
}

bool regular_file_size(FileHandle file, std::uint64_t& size) {
  // Pipes and consoles are not disk files, so they are not reported as regular files.
  if (::GetFileType(handle_of(file)) != FILE_TYPE_DISK) return false;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(handle_of(file), &info)) return false;
  if (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) return false;
  size = (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
  return true;
}

bool read_at(FileHandle file, void* dest, std::size_t count, std::uint64_t offset) {
  auto* out = static_cast<unsigned char*>(dest);
  while (count > 0) {
    OVERLAPPED at{};
    // An OVERLAPPED offset on a handle opened without overlapped I/O makes this a positioned read.
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    // ReadFile takes a DWORD count, so each request is capped at 1 GiB and the loop reads the
    // rest.
    const DWORD want = count > 0x40000000u ? 0x40000000u : static_cast<DWORD>(count);
    DWORD got = 0;
    // When got is 0, the end of the file came before count bytes were read.
    if (!::ReadFile(handle_of(file), out, want, &got, &at) || got == 0) return false;
    out += got;
    offset += got;
    count -= got;
  }
  return true;
}

bool write_all(FileHandle file, const void* data, std::size_t count) {
  const auto* in = static_cast<const unsigned char*>(data);
  while (count > 0) {
    const DWORD want = count > 0x40000000u ? 0x40000000u : static_cast<DWORD>(count);
    DWORD put = 0;
    // A write that reports no progress counts as a failure, which keeps the loop from spinning.
    if (!::WriteFile(handle_of(file), in, want, &put, nullptr) || put == 0) return false;
    in += put;
    count -= put;
  }
  return true;
}

// Windows files have no POSIX permission bits, so there is nothing to copy.
bool copy_permissions(const std::string&, FileHandle) { return true; }

bool flush_to_disk(FileHandle file) { return ::FlushFileBuffers(handle_of(file)) != 0; }

bool close_file(FileHandle file) { return ::CloseHandle(handle_of(file)) != 0; }

std::FILE* open_stream(const std::string& name, const char* mode) {
  // "N": the descriptor is not inherited by child processes.
  return ::_wfopen(wide(name).c_str(), (wide(mode) + L"N").c_str());
}

bool truncate_stream(std::FILE* stream, std::uint64_t size) {
  if (std::fflush(stream) != 0) return false;
  // The stream is flushed first so that buffered data is not written past the new end later.
  return ::_chsize_s(::_fileno(stream), static_cast<long long>(size)) == 0;
}

bool is_regular_stream(std::FILE* stream) {
  // _get_osfhandle gives -1 when the descriptor has no system handle behind it.
  const intptr_t h = ::_get_osfhandle(::_fileno(stream));
  std::uint64_t size = 0;
  return h != -1 && regular_file_size(static_cast<FileHandle>(h), size);
}

bool remove_file(const std::string& name) {
  const std::wstring w = wide(name);
  // DeleteFileW fails on a directory, and RemoveDirectoryW then removes it if it is empty,
  // matching std::remove.
  return ::DeleteFileW(w.c_str()) != 0 || ::RemoveDirectoryW(w.c_str()) != 0;
}

bool is_plain_regular_file(const std::string& name) {
  const DWORD a = ::GetFileAttributesW(wide(name).c_str());
  // Reparse points are excluded so that links are not counted, in line with the lstat check on
  // POSIX.
  return a != INVALID_FILE_ATTRIBUTES &&
         !(a & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE | FILE_ATTRIBUTE_REPARSE_POINT));
}

bool replace_file(const std::string& from, const std::string& to) {
  // With MOVEFILE_WRITE_THROUGH the call returns only after the move has been flushed to disk.
  return ::MoveFileExW(wide(from).c_str(), wide(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

bool resolved_path(const std::string& name, std::string& resolved) {
  std::error_code ec;
  const std::filesystem::path p = std::filesystem::canonical(std::filesystem::path(wide(name)), ec);
  if (ec) return false;
  resolved = narrow(p.c_str());
  return true;
}

#else  // POSIX

void start_run(int, char**&) {
  // With SIGXFSZ ignored, a write past the size limit fails with EFBIG instead of ending the
  // process.
  std::signal(SIGXFSZ, SIG_IGN);
}

FileHandle open_existing(const std::string& name) {
  // O_CLOEXEC keeps the descriptor from passing to programs started with exec.
  return ::open(name.c_str(), O_RDWR | O_CLOEXEC);
}

FileHandle create_file(const std::string& name) {
  // The new file gets mode 0600, further narrowed by the process umask.
  return ::open(name.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, S_IRUSR | S_IWUSR);
}

FileHandle create_temp_beside(const std::string& target, std::string& temp_name) {
  const std::filesystem::path t(target);
  // mkstemp replaces the six X characters in place, writing through temp_name.data().
  temp_name = t.parent_path().string() + "/." + t.filename().string() + ".optmix-XXXXXX";
  // mkstemp creates the file exclusively, so an existing name is never opened.
  const int fd = ::mkstemp(temp_name.data());
  if (fd < 0) temp_name.clear();
  return fd;
}

bool regular_file_size(FileHandle file, std::uint64_t& size) {
  struct stat st {};
  // Directories, devices and other non-regular files return false, as does a negative size.
  if (::fstat(static_cast<int>(file), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) return false;
  size = static_cast<std::uint64_t>(st.st_size);
  return true;
}

bool read_at(FileHandle file, void* dest, std::size_t count, std::uint64_t offset) {
  auto* out = static_cast<unsigned char*>(dest);
  while (count > 0) {
    // pread does not move the descriptor's file offset, so positioned reads and sequential writes
    // do not interfere with each other.
    const ssize_t got = ::pread(static_cast<int>(file), out, count, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    // A return of 0 is the end of the file before count bytes were read.
    if (got <= 0) return false;
    out += got;
    offset += static_cast<std::uint64_t>(got);
    count -= static_cast<std::size_t>(got);
  }
  return true;
}

bool write_all(FileHandle file, const void* data, std::size_t count) {
  const auto* in = static_cast<const unsigned char*>(data);
  while (count > 0) {
    const ssize_t put = ::write(static_cast<int>(file), in, count);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    in += put;
    count -= static_cast<std::size_t>(put);
  }
  return true;
}

bool copy_permissions(const std::string& model, FileHandle file) {
  struct stat st {};
  // The mask keeps the permission, setuid, setgid and sticky bits and drops the file-type bits of
  // st_mode.
  return ::stat(model.c_str(), &st) == 0 && ::fchmod(static_cast<int>(file), st.st_mode & 07777) == 0;
}

bool flush_to_disk(FileHandle file) {
#if defined(F_FULLFSYNC)
  // Where F_FULLFSYNC exists it also flushes the drive's cache; if it fails, plain fsync is used
  // instead.
  if (::fcntl(static_cast<int>(file), F_FULLFSYNC) == 0) return true;
#endif
  return ::fsync(static_cast<int>(file)) == 0;
}

bool close_file(FileHandle file) { return ::close(static_cast<int>(file)) == 0; }

std::FILE* open_stream(const std::string& name, const char* mode) { return std::fopen(name.c_str(), mode); }

bool truncate_stream(std::FILE* stream, std::uint64_t size) {
  if (std::fflush(stream) != 0) return false;
  return ::ftruncate(::fileno(stream), static_cast<off_t>(size)) == 0;
}

bool is_regular_stream(std::FILE* stream) {
  struct stat st {};
  return ::fstat(::fileno(stream), &st) == 0 && S_ISREG(st.st_mode);
}

bool remove_file(const std::string& name) { return std::remove(name.c_str()) == 0; }

bool is_plain_regular_file(const std::string& name) {
  struct stat st {};
  // lstat does not follow a symbolic link, so a link to a regular file returns false.
  return ::lstat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool replace_file(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return false;
  // Make the rename itself durable; a failure here no longer endangers either file.
  const std::string dir = std::filesystem::path(to).parent_path().string();
  // An empty parent path means a name relative to the current directory, which is then opened as
  // ".".
  const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
  // The rename has already succeeded, so a failure to flush the directory still returns true.
  return true;
}

bool resolved_path(const std::string& name, std::string& resolved) {
  std::error_code ec;
  // std::filesystem::canonical fails for a name that does not exist, and that failure becomes a
  // false return.
  const std::filesystem::path p = std::filesystem::canonical(name, ec);
  if (ec) return false;
  resolved = p.string();
  return true;
}

#endif

}  // namespace platform
