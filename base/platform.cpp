// The platform layer: what every system shares (names, the table of tracked files), then
// the POSIX implementation (platform_windows.cpp holds the Windows one).
//
// Invariants: the standard descriptors are open before the tool opens anything; the
// tracked-file table changes only while signals are held back, and its handler does only
// async-signal-safe work (lstat, unlink, sigaction, raise, sigprocmask) before it ends
// the process by the same signal with its default action.
#include "base/platform.hpp"

#include <csignal>
#include <cstring>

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

namespace {

// One entry of the tracked-file table.  `used` is written last when an entry is filled
// and first when it is emptied.
struct TrackedFile {
  volatile std::sig_atomic_t used = 0;
  char name[TRACKED_NAME_CAPACITY] = {};
  FileIdentity identity;
};
TrackedFile tracked_files[TRACKED_FILES];

bool fits(const std::string& path) { return !path.empty() && path.size() < TRACKED_NAME_CAPACITY; }

}  // namespace

int track_file(const std::string& path, const FileIdentity& identity) {
  if (!fits(path) || !identity.valid) return -1;
  for (int slot = 0; slot < TRACKED_FILES; ++slot) {
    TrackedFile& t = tracked_files[slot];
    if (t.used) continue;
    std::memcpy(t.name, path.c_str(), path.size() + 1);
    t.identity = identity;
    t.used = 1;
    return slot;
  }
  return -1;
}

void retrack_file(int slot, const std::string& path) {
  if (slot < 0 || slot >= TRACKED_FILES) return;
  TrackedFile& t = tracked_files[slot];
  if (!fits(path)) {
    t.used = 0;
    return;
  }
  std::memcpy(t.name, path.c_str(), path.size() + 1);
}

void untrack_file(int slot) {
  if (slot >= 0 && slot < TRACKED_FILES) tracked_files[slot].used = 0;
}

void remove_tracked_files() {
  for (TrackedFile& t : tracked_files) {
    if (!t.used) continue;
    (void)remove_if_same(t.name, t.identity);
    t.used = 0;
  }
}

}  // namespace platform

#if !defined(_WIN32)

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/xattr.h>
#endif
#if defined(__APPLE__)
#include <copyfile.h>
#endif

#include <cerrno>
#include <cstdlib>
#include <vector>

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
    case ENAMETOOLONG: return FileError::name_too_long;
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
  info.links = static_cast<std::uint64_t>(st.st_nlink);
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

bool write_to_console(std::FILE*, std::string_view) { return false; }

bool started_in_own_console() { return false; }

void wait_for_key() {}

FileError make_directory(const std::string& path) {
  if (::mkdir(path.c_str(), 0777) == 0) return FileError::none;
  return errno == EEXIST ? FileError::exists : from_errno(errno);
}

std::string resolved_path(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return path;
  std::string result(resolved);
  std::free(resolved);
  return result;
}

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

FileError try_lock_file(NativeFile file, LockKind kind) {
#if defined(F_OFD_SETLK)
  // A record lock of the open file description: it ends when the last descriptor of this
  // open ends, and it never meets flock().
  struct flock range {};
  range.l_type = kind == LockKind::exclusive ? F_WRLCK : F_RDLCK;
  range.l_whence = SEEK_SET;
  range.l_start = static_cast<off_t>(LOCK_OFFSET);
  range.l_len = 1;
  for (;;) {
    if (::fcntl(fd_of(file), F_OFD_SETLK, &range) == 0) return FileError::none;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EACCES ? FileError::busy : from_errno(errno);
  }
#else
  for (;;) {
    if (::flock(fd_of(file), (kind == LockKind::exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) == 0) return FileError::none;
    if (errno == EINTR) continue;
    return from_errno(errno);
  }
#endif
}

FileError try_lock_directory(NativeFile directory) {
  for (;;) {
    if (::flock(fd_of(directory), LOCK_EX | LOCK_NB) == 0) return FileError::none;
    if (errno == EINTR) continue;
    return from_errno(errno);
  }
}

std::uint64_t monotonic_ms() {
  struct timespec now {};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000 + static_cast<std::uint64_t>(now.tv_nsec) / 1000000;
}

void pause_for_ms(unsigned ms) {
  struct timespec pause {};
  pause.tv_sec = static_cast<time_t>(ms / 1000);
  pause.tv_nsec = static_cast<long>(ms % 1000) * 1000000;
  ::nanosleep(&pause, nullptr);  // an interruption ends it early: the caller tries again
}

void share_parent_locks() {}

bool keep_owner_and_permissions(NativeFile file, const FileInfo& like) {
  const int fd = fd_of(file);
  // Owner first: changing it may clear set-id bits, which the mode below puts back.
  if (::fchown(fd, like.owner, like.group) != 0) (void)::fchown(fd, static_cast<uid_t>(-1), like.group);
  return ::fchmod(fd, like.permissions) == 0;
}

bool set_permission_bits(NativeFile file, std::uint32_t bits) {
  return ::fchmod(fd_of(file), static_cast<mode_t>(bits)) == 0;
}

void keep_extended_attributes(NativeFile from, NativeFile to) {
#if defined(__linux__)
  const int source = fd_of(from);
  const int dest = fd_of(to);
  const ssize_t listed = ::flistxattr(source, nullptr, 0);
  if (listed <= 0) return;
  std::vector<char> names(static_cast<std::size_t>(listed) + 1, '\0');
  const ssize_t got = ::flistxattr(source, names.data(), names.size() - 1);
  if (got <= 0) return;
  std::vector<char> value;
  // The names follow one another, each ending in 0.
  for (std::size_t at = 0; at < static_cast<std::size_t>(got);) {
    const char* name = names.data() + at;
    at += std::strlen(name) + 1;
    const ssize_t size = ::fgetxattr(source, name, nullptr, 0);
    if (size < 0) continue;
    value.resize(static_cast<std::size_t>(size) + 1);
    const ssize_t read = ::fgetxattr(source, name, value.data(), value.size());
    if (read < 0) continue;
    (void)::fsetxattr(dest, name, value.data(), static_cast<std::size_t>(read), 0);
  }
#elif defined(__APPLE__)
  (void)::fcopyfile(fd_of(from), fd_of(to), nullptr, COPYFILE_ACL | COPYFILE_XATTR);
#else
  (void)from;
  (void)to;
#endif
}

std::vector<std::string> directory_entries(const std::string& directory) {
  // The system's own calls: a failed allocation throws (std::filesystem's calls that
  // report errors by code end the process instead).
  std::vector<std::string> names;
  DIR* dir = ::opendir(directory.c_str());
  if (dir == nullptr) return names;
  try {
    while (const struct dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
  } catch (...) {
    ::closedir(dir);
    throw;
  }
  ::closedir(dir);
  return names;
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

FileError replace_keeping_attributes(const std::string& from, const std::string& to) { return rename_entry(from, to); }

bool remove_if_same(const char* path, const FileIdentity& identity) {
  struct stat st {};
  if (::lstat(path, &st) != 0) return false;
  const FileIdentity now{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino), true};
  return same_file(now, identity) && ::unlink(path) == 0;
}

namespace {

constexpr int ENDING_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};

sigset_t ending_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (const int s : ENDING_SIGNALS) sigaddset(&set, s);
  return set;
}

// Removes the tracked files, then ends the process by the same signal, as it would have
// ended without this handler (the shell sees 128 + the signal's number).
extern "C" void end_by_signal(int signal_number) {
  remove_tracked_files();
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  ::sigaction(signal_number, &default_action, nullptr);
  ::raise(signal_number);
  sigset_t just_this;
  sigemptyset(&just_this);
  sigaddset(&just_this, signal_number);
  ::sigprocmask(SIG_UNBLOCK, &just_this, nullptr);  // the raised signal is delivered here
}

// Descriptor `fd` open, or opened on the null device (or, without one, on a pipe).  The
// descriptors below `fd` are open, so the lowest free number is `fd` itself.
bool ensure_open(int fd) {
  if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) return true;
  int opened = ::open("/dev/null", O_RDWR | O_NOCTTY);
  if (opened < 0) {
    int ends[2];
    if (::pipe(ends) != 0) return false;
    opened = ends[0];
    if (ends[1] > 2) ::close(ends[1]);  // another standard number stays taken
  }
  if (opened == fd) return true;
  const bool moved = ::dup2(opened, fd) == fd;
  ::close(opened);
  return moved;
}

}  // namespace

SignalsHeld::SignalsHeld() {
  static_assert(sizeof(sigset_t) <= sizeof saved_);
  const sigset_t held = ending_signals();
  sigset_t was;
  sigemptyset(&was);
  ::sigprocmask(SIG_BLOCK, &held, &was);
  std::memcpy(saved_, &was, sizeof was);
}

SignalsHeld::~SignalsHeld() {
  sigset_t was;
  std::memcpy(&was, saved_, sizeof was);
  ::sigprocmask(SIG_SETMASK, &was, nullptr);
}

bool prepare_process(int, char**&) {
  for (int fd = 0; fd <= 2; ++fd)
    if (!ensure_open(fd)) return false;
  ::signal(SIGXFSZ, SIG_IGN);
  ::signal(SIGPIPE, SIG_IGN);
  struct sigaction action {};
  action.sa_handler = end_by_signal;
  action.sa_mask = ending_signals();  // one handler at a time
  for (const int s : ENDING_SIGNALS) {
    struct sigaction was {};
    if (::sigaction(s, nullptr, &was) == 0 && was.sa_handler == SIG_IGN) continue;  // nohup and the like
    ::sigaction(s, &action, nullptr);
  }
  return true;
}

}  // namespace platform

#endif
