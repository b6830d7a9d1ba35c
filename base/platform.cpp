// The platform layer: what every system shares, then the POSIX implementation
// (platform_windows.cpp holds the Windows one).
#include "base/platform.hpp"

#include <filesystem>
#include <system_error>

namespace platform {

bool same_file(const FileIdentity& a, const FileIdentity& b) {
  return a.valid && b.valid && a.device == b.device && a.index == b.index;
}

// Names: Windows takes both slashes as separators, and a drive letter with its colon as a top.
#if defined(_WIN32)
constexpr const char* SEPARATORS = "/\\";
#else
constexpr const char* SEPARATORS = "/";
#endif

std::string directory_of(const std::string& path) {
  const std::string::size_type slash = path.find_last_of(SEPARATORS);
  if (slash == std::string::npos) return ".";
  if (slash == 0) return path.substr(0, 1);
#if defined(_WIN32)
  if (slash == 2 && path[1] == ':') return path.substr(0, 3);
#endif
  return path.substr(0, slash);
}

std::string base_name_of(const std::string& path) {
  const std::string::size_type slash = path.find_last_of(SEPARATORS);
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::vector<std::string> directory_entries(const std::string& directory) {
  // Names are UTF-8 on every system (on Windows a plain std::string would be read in the
  // ANSI code page).
  namespace fs = std::filesystem;
  std::vector<std::string> names;
  std::error_code ec;
  const fs::path dir(std::u8string(directory.begin(), directory.end()));
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::u8string name = it->path().filename().u8string();
    names.emplace_back(name.begin(), name.end());
  }
  return names;
}

std::string name_beside(const std::string& target, const std::string& tag) {
  const std::string::size_type slash = target.find_last_of(SEPARATORS);
  const std::string prefix = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
  return prefix + "." + base_name_of(target) + ".optmix-" + tag;
}

}  // namespace platform

#if !defined(_WIN32)

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

namespace {

FileError from_errno(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR: return FileError::missing;
    case EISDIR: return FileError::is_directory;
    case EEXIST:
    case ENOTEMPTY: return FileError::exists;
    case EACCES:
    case EPERM:
    case EROFS:
    case ELOOP: return FileError::denied;
    case EXDEV: return FileError::cross_device;
    case EWOULDBLOCK: return FileError::busy;
    case ENOSPC:
    case EFBIG:
    case EDQUOT: return FileError::no_space;
    default: return FileError::io;
  }
}

int fd_of(NativeFile file) { return static_cast<int>(file); }

void fill_info(const struct stat& st, FileInfo& info) {
  info = FileInfo{};
  info.identity = FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino), true};
  info.regular = S_ISREG(st.st_mode);
  info.directory = S_ISDIR(st.st_mode);
  info.link = S_ISLNK(st.st_mode);
  info.size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  info.modified_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  info.changed_ns = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  info.permissions = st.st_mode & 07777;
  info.owner = st.st_uid;
  info.group = st.st_gid;
}

// Opens without blocking and keeps only a regular file; the descriptor then blocks again.
FileError open_regular(const std::string& path, int flags, NativeFile& file) {
  file = NO_FILE;
  const int fd = ::open(path.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return errno == ENXIO ? FileError::not_regular : from_errno(errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return FileError::not_regular;
  }
  const int status = ::fcntl(fd, F_GETFL);
  if (status == -1 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) == -1) {
    ::close(fd);
    return FileError::io;
  }
  file = fd;
  return FileError::none;
}

}  // namespace

bool info_of(NativeFile file, FileInfo& info) {
  struct stat st {};
  if (::fstat(fd_of(file), &st) != 0) return false;
  fill_info(st, info);
  return true;
}

bool info_of_path(const std::string& path, bool follow_links, FileInfo& info) {
  struct stat st {};
  const int result = follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (result != 0) {
    info = FileInfo{};
    return false;
  }
  fill_info(st, info);
  return true;
}

FileError open_for_reading(const std::string& path, NativeFile& file) { return open_regular(path, O_RDONLY, file); }

FileError open_for_update(const std::string& path, NativeFile& file) { return open_regular(path, O_RDWR, file); }

FileError create_exclusive(const std::string& path, bool owner_only, NativeFile& file) {
  file = NO_FILE;
  const mode_t mode = owner_only ? (S_IRUSR | S_IWUSR) : (S_IRUSR | S_IWUSR | S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH);
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, mode);
  if (fd < 0) return from_errno(errno);
  file = fd;
  return FileError::none;
}

FileError open_directory(const std::string& path, NativeFile& file) {
  file = NO_FILE;
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return from_errno(errno);
  file = fd;
  return FileError::none;
}

bool close_file(NativeFile file) { return file != NO_FILE && ::close(fd_of(file)) == 0; }

bool read_some(NativeFile file, std::uint8_t* data, std::size_t count, std::size_t& got) {
  got = 0;
  for (;;) {
    const ssize_t n = ::read(fd_of(file), data, count);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    got = static_cast<std::size_t>(n);
    return true;
  }
}

bool read_at(NativeFile file, std::uint64_t offset, std::uint8_t* data, std::size_t count, std::size_t& got) {
  got = 0;
  for (;;) {
    const ssize_t n = ::pread(fd_of(file), data, count, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    got = static_cast<std::size_t>(n);
    return true;
  }
}

FileError write_all(NativeFile file, const std::uint8_t* data, std::size_t count) {
  std::size_t done = 0;
  while (done < count) {
    const ssize_t put = ::write(fd_of(file), data + done, count - done);
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return from_errno(errno);
    if (put == 0) return FileError::io;
    done += static_cast<std::size_t>(put);
  }
  return FileError::none;
}

bool set_size(NativeFile file, std::uint64_t size) { return ::ftruncate(fd_of(file), static_cast<off_t>(size)) == 0; }

bool flush_to_disk(NativeFile file) {
#if defined(F_FULLFSYNC)
  // macOS: fsync leaves the data in the drive's cache; F_FULLFSYNC does not.
  if (::fcntl(fd_of(file), F_FULLFSYNC) == 0) return true;
#endif
  return ::fsync(fd_of(file)) == 0;
}

void flush_directory(const std::string& directory) {
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

FileError lock_exclusive(NativeFile file, bool wait) {
  for (;;) {
    if (::flock(fd_of(file), LOCK_EX | (wait ? 0 : LOCK_NB)) == 0) return FileError::none;
    if (errno == EINTR) continue;
    return from_errno(errno);
  }
}

void share_parent_locks() {}

bool keep_owner_and_permissions(NativeFile file, const FileInfo& like) {
  const int fd = fd_of(file);
  // Owner first: changing it may clear set-id bits, which the mode below puts back.
  if (::fchown(fd, like.owner, like.group) != 0) (void)::fchown(fd, static_cast<uid_t>(-1), like.group);
  return ::fchmod(fd, like.permissions) == 0;
}

FileError remove_entry(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? FileError::none : from_errno(errno);
  if (S_ISDIR(st.st_mode)) return FileError::is_directory;
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return from_errno(errno);
  return FileError::none;
}

FileError rename_entry(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return from_errno(errno);
  return FileError::none;
}

void prepare_process(int, char**&) { ::signal(SIGXFSZ, SIG_IGN); }

}  // namespace platform

#endif
