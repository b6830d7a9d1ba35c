// The user's files are never harmed, tried as an adversary would with the real binary:
// images and inputs named like working files, links and pipes planted under working-file
// names, stale working files that cannot be replaced, devices, directories, sockets and
// odd names as inputs and outputs, other file systems, other users, read-only images and
// directories that cannot be locked, images with several names, locks held by runs and by
// other programs, closed standard descriptors, a report that cannot be written, signals,
// memory limits and simultaneous runs.  Every run is bounded by a timeout in the harness
// (a run that hangs is killed and counted as a failure).  Where a case needs root (another
// user, a sticky directory), it runs a copy of the binary that user can reach, or is
// skipped when the test does not run as root and the case cannot be made otherwise.
#include <gtest/gtest.h>

#if defined(_WIN32)
// On Windows the cases that apply there, through the harness of tests/support (the POSIX
// harness below forks, gates runs with pipes, and uses FIFOs, symbolic links, file-size
// limits, signals and other users).
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "base/files.hpp"
#include "base/platform.hpp"
#include "tests/e2e/e2e_support.hpp"

namespace fs = std::filesystem;
using e2e::Bytes;
using L = testimg::StandardLayout;

namespace {

const Bytes VGA_ROM = e2e::code_like(3000, 4);
const Bytes VGA_DATA = testimg::pseudo_random(400, 8);

Bytes image_with_vga() {
  testimg::ImageBuilder b = testimg::standard_image();
  b.add_module(L::main0_start, testimg::stored_module("VGA.ROM", 0x4013, VGA_DATA));
  return b.bytes;
}

std::wstring wide(const std::string& utf8) {
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

// One case: a scratch directory with the image "stn.bin" and "VGA.BIN", made ready by
// `prepare`, a run, and what it must print and end with.
struct WinCase {
  std::string name;
  std::function<void(const testimg::ScratchDir&)> prepare;
  std::vector<std::string> args;
  int status;
  std::string out;
  std::string err;
  std::function<void(const testimg::ScratchDir&)> after = [](const testimg::ScratchDir&) {};  // what else to check
};

testimg::RunResult run_case(const WinCase& c, testimg::ScratchDir& dir) {
  dir.write("stn.bin", image_with_vga());
  dir.write("VGA.BIN", VGA_ROM);
  c.prepare(dir);
  const testimg::RunResult r = testimg::run_program(OPTMIX_BINARY, dir, c.args);
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(r.err, c.err);
  c.after(dir);
  return r;
}

// Sets an environment variable for the runs started while it lives.
class Environment {
 public:
  Environment(const char* name, const char* value) : name_(name) { ::_putenv_s(name, value); }
  ~Environment() { ::_putenv_s(name_, ""); }
  Environment(const Environment&) = delete;
  Environment& operator=(const Environment&) = delete;

 private:
  const char* name_;
};

}  // namespace

TEST(FileSafety, NeedsPosix) {
  GTEST_SKIP() << "not on Windows: the harness of the other cases forks and uses pipes, FIFOs, symbolic links, "
                  "file-size limits, signals and other users; the Windows cases are FileSafetyOnWindows.*";
}

// A run started without one of its standard handles gives it the null device first, and
// goes to its normal end.
TEST(FileSafetyOnWindows, MissingStandardHandlesAreTheNullDevice) {
  testimg::ScratchDir reference;
  reference.write("stn.bin", image_with_vga());
  ASSERT_EQ(testimg::run_program(OPTMIX_BINARY, reference, {"stn.bin", "/vga", "release"}).status, 0);
  for (const std::vector<int>& closed : {std::vector<int>{0}, {1}, {2}, {1, 2}, {0, 1, 2}}) {
    SCOPED_TRACE(closed.size());
    testimg::ScratchDir dir;
    dir.write("stn.bin", image_with_vga());
    const testimg::RunResult r =
        testimg::run_program_with_closed(OPTMIX_BINARY, dir.path(), {"stn.bin", "/vga", "release"}, closed);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(dir.read("stn.bin"), reference.read("stn.bin"));
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"stn.bin"});
  }
}

// The cases of the table that apply on Windows: outputs that are directories, modules
// that cannot be unpacked, images with several names, a user's BIOS.ROM, long names and
// stale copies.
TEST(FileSafetyOnWindows, TheCasesThatApplyHere) {
  Bytes unknown_method = testimg::standard_image().bytes;
  {
    testimg::ImageBuilder b = testimg::standard_image();
    b.add_module(L::main0_start,
                 testimg::module_file("VGA.ROM", 0x4013, VGA_DATA, static_cast<std::uint32_t>(VGA_DATA.size()),
                                      testimg::crc16(VGA_DATA), '7'));
    unknown_method = b.bytes;
  }
  std::string long_name;
  while (long_name.size() < 241) long_name += "\xc3\xa9";
  long_name += ".bin";  // 245 bytes
  const WinCase cases[] = {
      {"a directory as the output",
       [](auto& d) { fs::create_directory(d.file("out.bin")); },
       {"stn.bin", "/vga", "extract", "out.bin"},
       0,
       "VGA Type 4013:0 ROM can't extracted.\n",
       "out.bin: a directory is in the way\n",
       [](auto& d) { EXPECT_TRUE(fs::is_directory(d.file("out.bin"))); }},
      {"an unknown method writes no output",
       [&](auto& d) {
         d.write("stn.bin", unknown_method);
         d.write_text("out.bin", "an older output");
       },
       {"stn.bin", "/vga", "extract", "out.bin"},
       0,
       "VGA Type 4013:0 ROM can't extracted.\n",
       "Unknown method: 55\n",
       [](auto& d) { EXPECT_EQ(d.read("out.bin"), e2e::text("an older output")); }},
      {"a user's BIOS.ROM",
       [](auto& d) { d.write_text("BIOS.ROM", "my notes"); },
       {"stn.bin", "/vga", "VGA.BIN"},
       1,
       "Can't write\n",
       "bios.rom: not a packed module; left as it is\n",
       [](auto& d) {
         EXPECT_EQ(d.read("BIOS.ROM"), e2e::text("my notes"));
         EXPECT_EQ(d.read("stn.bin"), image_with_vga());
       }},
      {"a 245-byte image name",
       [&](auto& d) { fs::copy_file(fs::path(wide(d.file("stn.bin"))), fs::path(wide(d.file(long_name)))); },
       {long_name, "/vga", "release"},
       0,
       "VGA Type 4013:0 ROM is releaseed.\n",
       ""},
      {"a stale copy beside the image",
       [](auto& d) { d.write_text(".stn.bin.optmix-new-k3j4h5g6f7", "half a copy"); },
       {"stn.bin", "/vga", "release"},
       0,
       "VGA Type 4013:0 ROM is releaseed.\n",
       "",
       [](auto& d) {
         EXPECT_EQ(d.entries(), e2e::sorted({"VGA.BIN", "stn.bin"}));
       }},
  };
  for (const WinCase& c : cases) {
    SCOPED_TRACE(c.name);
    testimg::ScratchDir dir;
    run_case(c, dir);
  }

  // Several names: not changed.
  testimg::ScratchDir dir;
  dir.write("stn.bin", image_with_vga());
  std::error_code linked;
  fs::create_hard_link(dir.file("stn.bin"), dir.file("second.bin"), linked);
  if (linked) GTEST_SKIP() << "no hard links here: " << linked.message();
  const testimg::RunResult r = testimg::run_program(OPTMIX_BINARY, dir, {"stn.bin", "/vga", "release"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "VGA Type 4013:0 ROM is releaseed.\nCan't write stn.bin\n");
  EXPECT_EQ(r.err, "stn.bin: has 2 names (hard links); it is not changed\n");
  EXPECT_EQ(dir.read("stn.bin"), image_with_vga());
}

// An image another program holds open for reading only, or locks: a command line that
// only lists and extracts shares it; one that changes it is refused, or gives up after
// OPTMIX_LOCK_TIMEOUT seconds.
TEST(FileSafetyOnWindows, AnImageOthersHoldIsReadButNotChanged) {
  testimg::ScratchDir dir;
  dir.write("stn.bin", image_with_vga());
  testimg::ScratchDir reference;
  reference.write("stn.bin", image_with_vga());
  const testimg::RunResult listing = testimg::run_program(OPTMIX_BINARY, reference, {"stn.bin", "/D"});
  ASSERT_EQ(listing.status, 0);
  {
    const HANDLE reader = ::CreateFileW(wide(dir.file("stn.bin")).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    const testimg::RunResult listed = testimg::run_program(OPTMIX_BINARY, dir, {"stn.bin", "/D"});
    EXPECT_EQ(listed.status, 0);
    EXPECT_EQ(listed.out, listing.out);
    const testimg::RunResult extracted =
        testimg::run_program(OPTMIX_BINARY, dir, {"stn.bin", "/vga", "extract", "out.bin"});
    EXPECT_EQ(extracted.status, 0);
    EXPECT_EQ(dir.read("out.bin"), VGA_DATA);
    const testimg::RunResult released = testimg::run_program(OPTMIX_BINARY, dir, {"stn.bin", "/vga", "release"});
    EXPECT_EQ(released.status, 75);
    EXPECT_EQ(released.out, "stn.bin Error.\n");
    EXPECT_EQ(released.err,
              "stn.bin: permission denied (the command line changes the image, which needs write access)\n");
    ::CloseHandle(reader);
  }
  const Environment short_wait("OPTMIX_LOCK_TIMEOUT", "0.3");
  const std::string gave_up =
      "Waiting for another run on stn.bin\nstn.bin: still locked by another run or program "
      "after 0.3 seconds; gave up (OPTMIX_LOCK_TIMEOUT)\n";
  for (const platform::LockKind kind : {platform::LockKind::shared, platform::LockKind::exclusive}) {
    SCOPED_TRACE(kind == platform::LockKind::shared ? "a reader's lock" : "a writer's lock");
    platform::NativeFile held = platform::NO_FILE;
    ASSERT_EQ(platform::open_for_update(dir.file("stn.bin"), held), platform::FileError::none);
    ASSERT_EQ(platform::try_lock_file(held, kind), platform::FileError::none);
    const testimg::RunResult listed = testimg::run_program(OPTMIX_BINARY, dir, {"stn.bin", "/D"});
    const testimg::RunResult released = testimg::run_program(OPTMIX_BINARY, dir, {"stn.bin", "/vga", "release"});
    platform::close_file(held);
    EXPECT_EQ(listed.status, kind == platform::LockKind::shared ? 0 : 75);
    EXPECT_EQ(listed.err, kind == platform::LockKind::shared ? "" : gave_up);
    EXPECT_EQ(released.status, 75);
    EXPECT_EQ(released.out, "stn.bin Error.\n");
    EXPECT_EQ(released.err, gave_up);
  }
  EXPECT_EQ(dir.read("stn.bin"), image_with_vga());
}

// Write-back gives the new image the old one's attributes, access list and named streams
// before it takes the image's name in one step.
TEST(FileSafetyOnWindows, WriteBackKeepsTheImagesAttributesAndStreams) {
  testimg::ScratchDir dir;
  dir.write("stn.bin", image_with_vga());
  const std::wstring image = wide(dir.file("stn.bin"));
  ASSERT_TRUE(::SetFileAttributesW(image.c_str(), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE));
  const bool attributes_kept_here = (::GetFileAttributesW(image.c_str()) & FILE_ATTRIBUTE_HIDDEN) != 0;
  // A named stream, where the file system has them.
  const std::string note = "a note in a stream of the image";
  bool streams_here = false;
  {
    const HANDLE stream = ::CreateFileW((image + L":note").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                        FILE_ATTRIBUTE_NORMAL, nullptr);
    if (stream != INVALID_HANDLE_VALUE) {
      DWORD put = 0;
      streams_here = ::WriteFile(stream, note.data(), static_cast<DWORD>(note.size()), &put, nullptr) != 0;
      ::CloseHandle(stream);
    }
    // Wine makes a file of that name instead.
    if (fs::exists(fs::path(image + L":note")) && dir.entries().size() > 1) {
      fs::remove(fs::path(image + L":note"));
      streams_here = false;
    }
  }
  const testimg::RunResult r = testimg::run_program(OPTMIX_BINARY, dir, {"stn.bin", "/vga", "release"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(dir.read("stn.bin"), image_with_vga());
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"stn.bin"});
  if (attributes_kept_here) {
    EXPECT_TRUE(::GetFileAttributesW(image.c_str()) & FILE_ATTRIBUTE_HIDDEN);
  } else {
    std::cout << "[ SKIPPED  ] attributes: the file system keeps none here\n";
  }
  if (streams_here) {
    const HANDLE stream = ::CreateFileW((image + L":note").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(stream, INVALID_HANDLE_VALUE) << "the named stream was not kept";
    std::string got(note.size() + 8, '\0');
    DWORD n = 0;
    ::ReadFile(stream, got.data(), static_cast<DWORD>(got.size()), &n, nullptr);
    ::CloseHandle(stream);
    got.resize(n);
    EXPECT_EQ(got, note);
  } else {
    std::cout << "[ SKIPPED  ] named streams: the file system has none here (Wine keeps none)\n";
  }
}

TEST(FileSafetyOnWindows, ConsoleControlEvents) {
  GTEST_SKIP() << "a console control event needs a console shared with the run, which a test started from a "
                  "pipe (and Wine) does not have; the handler's work is the tracked-file table's, tested in base_tests";
}

#else

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/vfs.h>
#include <sys/xattr.h>
#endif

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>

#include "base/files.hpp"
#include "base/platform.hpp"
#include "tests/e2e/e2e_support.hpp"

namespace fs = std::filesystem;
using e2e::Bytes;
using L = testimg::StandardLayout;

namespace {

constexpr unsigned RUN_TIMEOUT_SECONDS = 60;
constexpr int HUNG = 1000 + SIGALRM;
constexpr uid_t OTHER_USER = 65534;  // runs as this user where the test runs as root
constexpr uid_t THIRD_USER = 65533;  // owns files that belong to neither

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();  // one copy through the stream buffer (a byte iterator is slow unoptimised)
  return text.str();
}

// How a run is started besides its directory and arguments.
struct Launch {
  std::optional<uid_t> uid;   // run as this user (the test runs as root)
  const int* gate = nullptr;  // a pipe the child waits on before it runs, until the parent closes it
  std::vector<std::pair<std::string, std::string> > env;  // variables set for the run
  std::vector<int> closed;                                // standard descriptors closed when it starts
  std::string out_path;                                   // where standard output goes instead of the capture file
  int out_fd = -1;                                        // or a descriptor of the test, when not -1
  std::vector<int> ignored;                               // signals ignored when it starts (as nohup does)
};

// Starts optmix in `cwd`, its output going to files in `capture`; it is killed by SIGALRM
// after RUN_TIMEOUT_SECONDS.  As another user it runs a copy of the binary that user can
// reach (the build tree may lie in a private directory).
pid_t start_optmix(const std::string& cwd, std::vector<std::string> args, const std::string& capture,
                   const Launch& how) {
  std::string why;
  const std::string binary = how.uid ? testimg::binary_for_other_users(why) : std::string(OPTMIX_BINARY);
  args.insert(args.begin(), binary);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string out_path = how.out_path.empty() ? capture + ".out" : how.out_path;
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int out = how.out_fd >= 0 ? ::dup(how.out_fd) : ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    const int err = ::open((capture + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (out < 0 || err < 0 || binary.empty()) ::_exit(127);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::close(out);
    ::close(err);
    for (const auto& [name, value] : how.env) ::setenv(name.c_str(), value.c_str(), 1);
    if (how.uid && (::setgid(*how.uid) != 0 || ::setuid(*how.uid) != 0)) ::_exit(126);
    if (::chdir(cwd.c_str()) != 0) ::_exit(125);
    // The ending signals as a shell started from a terminal leaves them (this test program
    // may run where they are ignored), unless the case ignores some.
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) ::signal(sig, SIG_DFL);
    for (const int sig : how.ignored) ::signal(sig, SIG_IGN);
    ::alarm(RUN_TIMEOUT_SECONDS);
    if (how.gate) {
      ::close(how.gate[1]);
      char c;
      while (::read(how.gate[0], &c, 1) < 0) {
      }
      ::close(how.gate[0]);
    }
    for (const int fd : how.closed) ::close(fd);
    ::execv(binary.c_str(), argv.data());
    ::_exit(127);
  }
  return pid;
}

pid_t start_optmix(const std::string& cwd, std::vector<std::string> args, const std::string& capture,
                   std::optional<uid_t> uid = std::nullopt, const int* gate = nullptr) {
  Launch how;
  how.uid = uid;
  how.gate = gate;
  return start_optmix(cwd, std::move(args), capture, how);
}

// True while the run `pid` has not ended (it is not reaped: finish() still waits for it).
bool still_running(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
}

// Polls until the file `path` holds `text` (`whole`: is exactly `text`), or the run `pid`
// has ended; true in the first case.
bool wait_for_text(pid_t pid, const std::string& path, const std::string& text, bool whole) {
  for (;;) {
    const std::string now = slurp(path);
    if (whole ? now == text : now.find(text) != std::string::npos) return true;
    if (!still_running(pid)) {
      const std::string last = slurp(path);
      return whole ? last == text : last.find(text) != std::string::npos;
    }
    ::usleep(1000);
  }
}

Outcome finish(pid_t pid, const std::string& capture) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  Outcome o;
  o.status = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
  o.out = slurp(capture + ".out");
  o.err = slurp(capture + ".err");
  return o;
}

Outcome run_bounded(const std::string& cwd, const std::vector<std::string>& args, const Launch& how) {
  testimg::ScratchDir capture;
  ::chmod(capture.path().c_str(), 0777);
  return finish(start_optmix(cwd, args, capture.file("run"), how), capture.file("run"));
}

Outcome run_bounded(const std::string& cwd, const std::vector<std::string>& args,
                    std::optional<uid_t> uid = std::nullopt) {
  Launch how;
  how.uid = uid;
  return run_bounded(cwd, args, how);
}

// What a directory holds: each name with its kind and bytes (a link's target), owner,
// inode and modification time, so that "untouched" means untouched.
struct Entry {
  std::string kind;
  std::string content;
  uid_t owner = 0;
  ino_t inode = 0;
  std::int64_t mtime_ns = 0;
  bool operator==(const Entry&) const = default;
};
using Snapshot = std::map<std::string, Entry>;

Snapshot snapshot(const std::string& dir) {
  Snapshot s;
  for (const auto& e : fs::directory_iterator(dir)) {
    struct stat st {};
    const std::string path = e.path().string();
    if (::lstat(path.c_str(), &st) != 0) continue;
    Entry entry;
    entry.owner = st.st_uid;
    entry.inode = st.st_ino;
    entry.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    if (S_ISLNK(st.st_mode)) {
      entry.kind = "link";
      entry.content = fs::read_symlink(path).string();
    } else if (S_ISREG(st.st_mode)) {
      entry.kind = "file";
      entry.content = slurp(path);
    } else if (S_ISDIR(st.st_mode)) {
      entry.kind = "dir";
    } else {
      entry.kind = "other";
    }
    s[e.path().filename().string()] = entry;
  }
  return s;
}

void write_bytes(const std::string& path, const Bytes& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// A 16-colour bitmap of 8 x 2 pixels (bytes it lacks read as 0).
Bytes small_bitmap() {
  Bytes b(64, 0);
  b[0] = 'B';
  b[1] = 'M';
  b[10] = 54;
  b[18] = 8;
  b[22] = 2;
  return b;
}

// A DOS executable: a header of two paragraphs and a body.
Bytes executable() {
  Bytes b(32, 0);
  b[0] = 'M';
  b[1] = 'Z';
  b[8] = 2;
  const Bytes body = e2e::code_like(2000, 9);
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

const Bytes VGA_ROM = e2e::code_like(3000, 4);
const Bytes VGA_DATA = testimg::pseudo_random(400, 8);

// The standard image with a VGA module to extract.
Bytes image_with_vga() {
  testimg::ImageBuilder b = testimg::standard_image();
  b.add_module(L::main0_start, testimg::stored_module("VGA.ROM", 0x4013, VGA_DATA));
  return b.bytes;
}

bool running_as_root() { return ::geteuid() == 0; }

// Expects a directory to hold after a run what it held before, but for the names that may
// change: nothing else disappeared, changed or was left behind.
void expect_only_changed(Snapshot before, Snapshot after, const std::vector<std::string>& changes) {
  for (const std::string& name : changes) {
    before.erase(name);
    after.erase(name);
  }
  for (const auto& [name, entry] : before) {
    const auto it = after.find(name);
    if (it == after.end())
      ADD_FAILURE() << name << " disappeared";
    else if (!(it->second == entry))
      ADD_FAILURE() << name << " changed";
  }
  for (const auto& [name, entry] : after)
    if (!before.count(name)) ADD_FAILURE() << name << " was left behind";
}

// One adversarial case: a directory prepared around the image "stn.bin" and the inputs,
// a run, the outcome lines, and the names that may change (everything else, the image
// included unless named, must stay as it was: bytes, link targets, inodes and times).
struct Case {
  std::string name;
  std::function<void(const testimg::ScratchDir&)> prepare;
  std::vector<std::string> args;
  int status;
  std::string out;                   // stdout, exactly
  std::string err;                   // stderr, exactly
  std::vector<std::string> changes;  // names that may be written, created or removed
  Launch how = {};                   // how the run starts, when not as usual
};

// What stands around a run while it runs (another program holding a lock, say), made
// after the directory's snapshot and ended after the run.
using WhileRunning = std::function<std::shared_ptr<void>(const testimg::ScratchDir&)>;

void run_case(const Case& c, const WhileRunning& while_running = {}) {
  SCOPED_TRACE(c.name);
  testimg::ScratchDir dir;
  dir.write("stn.bin", image_with_vga());
  dir.write("VGA.BIN", VGA_ROM);
  dir.write_text("victim", "the user's own file");
  c.prepare(dir);
  const Snapshot before = snapshot(dir.path());
  std::shared_ptr<void> around = while_running ? while_running(dir) : nullptr;
  const Outcome o = run_bounded(dir.path(), c.args, c.how);
  around.reset();
  EXPECT_NE(o.status, HUNG) << "the run hung";
  EXPECT_EQ(o.status, c.status);
  EXPECT_EQ(o.out, c.out);
  EXPECT_EQ(o.err, c.err);
  expect_only_changed(before, snapshot(dir.path()), c.changes);
}

std::function<void(const testimg::ScratchDir&)> link_to_victim(const std::string& name) {
  return [name](const testimg::ScratchDir& d) { fs::create_symlink("victim", d.file(name)); };
}

std::function<void(const testimg::ScratchDir&)> fifo(const std::string& name) {
  return [name](const testimg::ScratchDir& d) { ::mkfifo(d.file(name).c_str(), 0600); };
}

std::string adding(const std::string& name) { return "Adding " + name + " "; }

}  // namespace

// An image that is one of the working files the command line writes (by name, by hard
// link or through a link of that name) is refused before anything is written: 75 and the
// reason on stderr.  An add writes "TEMP01" and "bios.rom", the ACPI merge also
// "ACPITBL.BIN"; a command line that writes none of them (a listing, an extraction, a
// release, an add beside an image named "ACPITBL.BIN") loads such an image like any
// other.  Names the run no longer writes (the module's way through memory once went
// through files of these names) are ordinary image names.
TEST(FileSafety, AnImageNamedLikeAWorkingFileIsRefused) {
  auto merge_inputs = [](const testimg::ScratchDir& d) {
    d.write("ACPITBL.EXE", executable());
    d.write_text("DSDT.AML", "dsdt table");
  };
  std::vector<Case> cases;
  for (const char* n : {"TEMP01", "bios.rom"}) {
    const std::string name = n;
    cases.push_back({"image named " + name,
                     [name](const testimg::ScratchDir& d) { fs::copy_file(d.file("stn.bin"), d.file(name)); },
                     {name, "/vga", "VGA.BIN", "/scsi", "nosuch.bin"},
                     75,
                     name + " Error.\n",
                     name + ": the image is the working file " + name + "\n",
                     {}});
  }
  cases.push_back({"image named ACPITBL.BIN, merged into",
                   [&](const testimg::ScratchDir& d) {
                     fs::copy_file(d.file("stn.bin"), d.file("ACPITBL.BIN"));
                     merge_inputs(d);
                   },
                   {"ACPITBL.BIN", "/D", "/acpitbl"},
                   75,
                   "ACPITBL.BIN Error.\n",
                   "ACPITBL.BIN: the image is the working file ACPITBL.BIN\n",
                   {}});
  cases.push_back({"image hard-linked as TEMP01, added to",
                   [](const testimg::ScratchDir& d) { fs::create_hard_link(d.file("stn.bin"), d.file("TEMP01")); },
                   {"stn.bin", "/D", "/vga", "VGA.BIN"},
                   75,
                   "stn.bin Error.\n",
                   "stn.bin: the image is the working file TEMP01\n",
                   {}});
  cases.push_back({"image reached through a link named TEMP01, added to",
                   [](const testimg::ScratchDir& d) { fs::create_symlink("stn.bin", d.file("TEMP01")); },
                   {"TEMP01", "/vga", "extract", "/net", "VGA.BIN"},
                   75,
                   "TEMP01 Error.\n",
                   "TEMP01: the image is the working file TEMP01\n",
                   {}});
  cases.push_back({"image named BIOS.ROM hard-linked as bios.rom",
                   [](const testimg::ScratchDir& d) { fs::create_hard_link(d.file("stn.bin"), d.file("bios.rom")); },
                   {"stn.bin", "/vga", "VGA.BIN"},
                   75,
                   "stn.bin Error.\n",
                   "stn.bin: the image is the working file bios.rom\n",
                   {}});
  for (const Case& c : cases) run_case(c);

  // Command lines that do not write the working file the image is: the image is loaded.
  testimg::ScratchDir reference;
  reference.write("stn.bin", image_with_vga());
  const Outcome listing = run_bounded(reference.path(), {"stn.bin", "/D"});
  ASSERT_EQ(listing.status, 0);
  const Case loaded[] = {
      {"image hard-linked as TEMP01, listed",
       [](const testimg::ScratchDir& d) { fs::create_hard_link(d.file("stn.bin"), d.file("TEMP01")); },
       {"stn.bin", "/D"},
       0,
       listing.out,
       "",
       {}},
      {"image reached through a link named TEMP01, extracted from",
       [](const testimg::ScratchDir& d) { fs::create_symlink("stn.bin", d.file("TEMP01")); },
       {"TEMP01", "/vga", "extract"},
       0,
       "VGA Type 4013:0 ROM is extracted.\n",
       "",
       {"extract.bin"}},
      {"image named bios.rom, released from",
       [](const testimg::ScratchDir& d) { fs::copy_file(d.file("stn.bin"), d.file("bios.rom")); },
       {"bios.rom", "/vga", "release"},
       0,
       "VGA Type 4013:0 ROM is releaseed.\n",
       "",
       {"bios.rom"}},
      {"image named ACPITBL.BIN, added to",
       [](const testimg::ScratchDir& d) { fs::copy_file(d.file("stn.bin"), d.file("ACPITBL.BIN")); },
       {"ACPITBL.BIN", "/vga", "release", "/vga", "VGA.BIN"},
       0,
       "",
       "",
       {"ACPITBL.BIN", "bios.rom"}},
  };
  for (Case c : loaded) {
    if (c.out.empty()) {
      testimg::ScratchDir clean;
      clean.write("stn.bin", image_with_vga());
      clean.write("VGA.BIN", VGA_ROM);
      const Outcome ref = run_bounded(clean.path(), {"stn.bin", "/vga", "release", "/vga", "VGA.BIN"});
      ASSERT_EQ(ref.status, 0);
      c.out = ref.out;
      c.err = ref.err;
    }
    run_case(c);
  }

  // The names of the old intermediates: an image of that name is listed and changed like
  // any other, and nothing else in the directory is touched.
  testimg::ScratchDir clean;
  clean.write("stn.bin", image_with_vga());
  clean.write("VGA.BIN", VGA_ROM);
  const Outcome listed = run_bounded(clean.path(), {"stn.bin", "/D"});
  ASSERT_EQ(listed.status, 0);
  for (const char* n :
       {"FILE_BUF.BIN", "original.tmp", "CPU_FILE.STV", "PelixBmp.bmp", "FILE_TEM.STV", "extract.bin"}) {
    const std::string name = n;
    run_case({"image named " + name,
              [name](const testimg::ScratchDir& d) { fs::copy_file(d.file("stn.bin"), d.file(name)); },
              {name, "/D"},
              0,
              listed.out,
              "",
              {}});
    run_case({"image named " + name + " released from",
              [name](const testimg::ScratchDir& d) { fs::copy_file(d.file("stn.bin"), d.file(name)); },
              {name, "/vga", "release"},
              0,
              "VGA Type 4013:0 ROM is releaseed.\n",
              "",
              {name}});
  }
}

// An input that is a working file its own pair writes is refused as one that cannot be
// opened (54, reason on stderr); one the pair does not write is an ordinary input.
TEST(FileSafety, AnInputThatIsAWorkingFileOfItsPairIsRefused) {
  const Case cases[] = {
      {"a ROM named bios.rom",
       [](auto& d) { d.write("bios.rom", VGA_ROM); },
       {"stn.bin", "/vga", "bios.rom"},
       54,
       "Can't open bios.rom\n",
       "bios.rom: same file as the working file bios.rom\n",
       {}},
      {"a ROM named TEMP01",
       [](auto& d) { d.write("TEMP01", VGA_ROM); },
       {"stn.bin", "/vga", "TEMP01"},
       54,
       "Can't open TEMP01\n",
       "TEMP01: same file as the working file TEMP01\n",
       {}},
      {"an input hard-linked as bios.rom",
       [](auto& d) { fs::create_hard_link(d.file("VGA.BIN"), d.file("bios.rom")); },
       {"stn.bin", "/vga", "VGA.BIN"},
       54,
       "Can't open VGA.BIN\n",
       "VGA.BIN: same file as the working file bios.rom\n",
       {}},
      {"ACPITBL.EXE that is ACPITBL.BIN",
       [](auto& d) {
         d.write_text("ACPITBL.BIN", "table");
         fs::create_hard_link(d.file("ACPITBL.BIN"), d.file("ACPITBL.EXE"));
         d.write_text("DSDT.AML", "dsdt");
       },
       {"stn.bin", "/acpitbl"},
       54,
       "ACPITBL.EXE open in failure !!!\n",
       "ACPITBL.EXE: same file as the working file ACPITBL.BIN\n",
       {}},
      {"a ROM named original.tmp is no working file of an add",
       [](auto& d) { d.write("original.tmp", VGA_ROM); },
       {"stn.bin", "/vga", "original.tmp"},
       0,
       "",
       "",
       {"stn.bin", "bios.rom"}},
      {"an executable named FILE_TEM.STV is no working file",
       [](auto& d) { d.write("FILE_TEM.STV", executable()); },
       {"stn.bin", "/sys", "FILE_TEM.STV"},
       0,
       "",
       "",
       {"stn.bin", "bios.rom"}},
      {"a bitmap named PelixBmp.bmp is no working file",
       [](auto& d) { d.write("PelixBmp.bmp", small_bitmap()); },
       {"stn.bin", "/logo", "PelixBmp.bmp"},
       0,
       "",
       "",
       {"stn.bin", "bios.rom"}},
  };
  for (Case c : cases) {
    if (c.status == 0) {
      // The outcome of a plain add: the packed line, as a clean run prints it.
      testimg::ScratchDir clean;
      clean.write("stn.bin", image_with_vga());
      clean.write("original.tmp", VGA_ROM);
      clean.write("FILE_TEM.STV", executable());
      clean.write("PelixBmp.bmp", small_bitmap());
      const Outcome ref = run_bounded(clean.path(), c.args);
      ASSERT_EQ(ref.status, 0);
      c.out = ref.out;
      c.err = ref.err;
    }
    run_case(c);
  }
}

// Links planted under working-file names are replaced (or removed), never written
// through: the victim stays as it was and the run's result is a clean run's.
TEST(FileSafety, LinksUnderWorkingFileNamesAreNeverFollowed) {
  struct Route {
    std::string link;
    std::vector<std::string> args;
    std::function<void(const testimg::ScratchDir&)> inputs;
    bool written = true;  // false: a name the run no longer writes, which it must not touch
  };
  const Route routes[] = {
      {"TEMP01", {"stn.bin", "/vga", "VGA.BIN"}, [](auto&) {}},
      {"bios.rom", {"stn.bin", "/vga", "VGA.BIN"}, [](auto&) {}},
      {"FILE_TEM.STV", {"stn.bin", "/sys", "PROG.EXE"}, [](auto& d) { d.write("PROG.EXE", executable()); }, false},
      {"PelixBmp.bmp", {"stn.bin", "/logo", "pic.bmp"}, [](auto& d) { d.write("pic.bmp", small_bitmap()); }, false},
      {"ACPITBL.BIN",
       {"stn.bin", "/acpitbl"},
       [](auto& d) {
         d.write("ACPITBL.EXE", executable());
         d.write_text("DSDT.AML", "dsdt table");
       }},
      {"FILE_BUF.BIN", {"stn.bin", "/vga", "extract", "out.bin"}, [](auto&) {}, false},
      {"original.tmp", {"stn.bin", "/vga", "extract", "out.bin"}, [](auto&) {}, false},
      {"CPU_FILE.STV", {"stn.bin", "/D"}, [](auto&) {}, false},
  };
  for (const Route& route : routes) {
    for (const bool as_fifo : {false, true}) {
      const std::string what = (as_fifo ? "a pipe named " : "a link named ") + route.link;
      SCOPED_TRACE(what);
      // The same run in a clean directory gives the outcome to expect.
      testimg::ScratchDir clean;
      clean.write("stn.bin", image_with_vga());
      clean.write("VGA.BIN", VGA_ROM);
      route.inputs(clean);
      const Outcome ref = run_bounded(clean.path(), route.args);
      ASSERT_EQ(ref.status, 0) << ref.out;

      testimg::ScratchDir dir;
      dir.write("stn.bin", image_with_vga());
      dir.write("VGA.BIN", VGA_ROM);
      dir.write_text("victim", "the user's own file");
      route.inputs(dir);
      if (as_fifo)
        fifo(route.link)(dir);
      else
        link_to_victim(route.link)(dir);
      const Outcome o = run_bounded(dir.path(), route.args);
      EXPECT_NE(o.status, HUNG);
      EXPECT_EQ(o.status, 0);
      EXPECT_EQ(o.out, ref.out);
      EXPECT_EQ(o.err, ref.err);
      EXPECT_EQ(dir.read("victim"), text("the user's own file"));
      EXPECT_EQ(dir.read("stn.bin"), clean.read("stn.bin"));
      // What stays is what a clean run leaves, and the victim: the planted name is gone
      // or holds what the clean run wrote there; a name the run does not write stays as
      // it was planted.
      std::vector<std::string> names = clean.entries();
      names.push_back("victim");
      if (!route.written) {
        names.push_back(route.link);
        const fs::file_status planted = fs::symlink_status(dir.file(route.link));
        EXPECT_EQ(planted.type(), as_fifo ? fs::file_type::fifo : fs::file_type::symlink);
      }
      EXPECT_EQ(dir.entries(), e2e::sorted(names));
      for (const std::string& kept : clean.entries()) EXPECT_EQ(dir.read(kept), clean.read(kept)) << kept;
    }
  }
}

// A stale working file that this run may not replace ends the pair as a failed write:
// nothing is packed from it, the image and the stale file stay, nothing is left behind.
TEST(FileSafety, AStaleWorkingFileThatCannotBeReplacedIsNeverPacked) {
  if (!running_as_root()) GTEST_SKIP() << "needs root to act as another user in a sticky directory";
  std::string why;
  if (testimg::binary_for_other_users(why).empty()) GTEST_SKIP() << why;
  struct Stale {
    std::string name;
    std::vector<std::string> args;
    std::string out;
    int status;
  };
  const Stale cases[] = {
      {"TEMP01", {"stn.bin", "/vga", "VGA.BIN"}, "Can't open temporary file\n", 1},
      {"ACPITBL.BIN", {"stn.bin", "/acpitbl"}, "ACPITBL.BIN open in failure !!!\n", 54},
      {"bios.rom", {"stn.bin", "/vga", "VGA.BIN"}, "Can't write\n", 1},
  };
  for (const Stale& c : cases) {
    SCOPED_TRACE(c.name);
    const std::unique_ptr<testimg::ScratchDir> reachable = testimg::scratch_for_other_users(why);
    if (!reachable) GTEST_SKIP() << why;
    const testimg::ScratchDir& top = *reachable;
    const std::string sticky = top.file("shared");
    ASSERT_EQ(::mkdir(sticky.c_str(), 01777), 0);
    ::chmod(sticky.c_str(), 01777);
    auto put = [&](const std::string& name, const Bytes& data, uid_t owner) {
      write_bytes(sticky + "/" + name, data);
      ASSERT_EQ(::chown((sticky + "/" + name).c_str(), owner, owner), 0);
    };
    put("stn.bin", image_with_vga(), OTHER_USER);
    put("VGA.BIN", VGA_ROM, OTHER_USER);
    put("PROG.EXE", executable(), OTHER_USER);
    put("pic.bmp", small_bitmap(), OTHER_USER);
    put("ACPITBL.EXE", executable(), OTHER_USER);
    put("DSDT.AML", text("dsdt table"), OTHER_USER);
    // A "bios.rom" that is not a packed module is the user's and refused before this
    // point; this one is a packed module of another user's.
    Bytes stale = text("someone else's bytes");
    if (c.name == "bios.rom") stale = testimg::stored_module("THEIRS.ROM", 0x4013, stale);
    put(c.name, stale, THIRD_USER);
    const Snapshot before = snapshot(sticky);
    const Outcome o = run_bounded(sticky, c.args, OTHER_USER);
    EXPECT_NE(o.status, HUNG);
    EXPECT_EQ(o.status, c.status);
    ASSERT_GE(o.out.size(), c.out.size());
    EXPECT_EQ(o.out.substr(o.out.size() - c.out.size()), c.out);
    EXPECT_NE(o.err.find(c.name + ": permission denied\n"), std::string::npos) << o.err;
    const Snapshot after = snapshot(sticky);
    EXPECT_EQ(after, before);
  }
}

// Pipes and devices never make a run wait: as operands, as the fixed merge inputs and as
// the image they are refused like files that cannot be opened.
TEST(FileSafety, PipesDevicesDirectoriesAndOddNames) {
  const Case cases[] = {
      {"a pipe as the operand",
       fifo("pipe"),
       {"stn.bin", "/vga", "pipe"},
       54,
       "Can't open pipe\n",
       "pipe: not a regular file\n",
       {}},
      {"a device as the operand",
       [](auto&) {},
       {"stn.bin", "/vga", "/dev/zero"},
       54,
       "Can't open /dev/zero\n",
       "/dev/zero: not a regular file\n",
       {}},
      {"a directory as the operand",
       [](auto& d) { fs::create_directory(d.file("sub")); },
       {"stn.bin", "/vga", "sub"},
       54,
       "Can't open sub\n",
       "sub: not a regular file\n",
       {}},
      {"a dangling link as the operand",
       [](auto& d) { fs::create_symlink("gone", d.file("dangling")); },
       {"stn.bin", "/vga", "dangling"},
       54,
       "Can't open dangling\n",
       "dangling: no such file\n",
       {}},
      {"a pipe as ACPITBL.EXE",
       fifo("ACPITBL.EXE"),
       {"stn.bin", "/acpitbl"},
       54,
       "ACPITBL.EXE open in failure !!!\n",
       "ACPITBL.EXE: not a regular file\n",
       {}},
      {"a pipe as DSDT.AML",
       [](auto& d) {
         d.write("ACPITBL.EXE", executable());
         ::mkfifo(d.file("DSDT.AML").c_str(), 0600);
       },
       {"stn.bin", "/acpitbl"},
       54,
       "DSDT.AML open in failure !!!\n",
       "DSDT.AML: not a regular file\n",
       {}},
      {"a pipe as the image",
       fifo("pipe.bin"),
       {"pipe.bin", "/D"},
       75,
       "pipe.bin Error.\n",
       "pipe.bin: not a regular file\n",
       {}},
      {"a device as the image",
       [](auto&) {},
       {"/dev/null", "/D"},
       75,
       "/dev/null Error.\n",
       "/dev/null: not a regular file\n",
       {}},
      {"a directory as the image",
       [](auto& d) { fs::create_directory(d.file("adir")); },
       {"adir", "/D"},
       75,
       "adir Error.\n",
       "adir: not a regular file\n",
       {}},
      {"a dangling link as the image",
       [](auto& d) { fs::create_symlink("gone", d.file("img.bin")); },
       {"img.bin", "/D"},
       75,
       "img.bin Error.\n",
       "img.bin: no such file\n",
       {}},
      {"an image with a space, a dash and a non-ASCII byte in its name",
       [](auto& d) { fs::copy_file(d.file("stn.bin"), d.file("-my r\xe9.bin")); },
       {"-my r\xe9.bin", "/vga", "release"},
       0,
       "VGA Type 4013:0 ROM is releaseed.\n",
       "",
       {"-my r\xe9.bin"}},
  };
  for (const Case& c : cases) run_case(c);

  // Operands with such names are added like any other, and stay as they were.
  for (const std::string name : {"my rom.bin", "-rom.bin", "r\xe9sum\xe9.bin"}) {
    SCOPED_TRACE(name);
    testimg::ScratchDir dir;
    dir.write("stn.bin", image_with_vga());
    dir.write(name, VGA_ROM);
    const Outcome o = run_bounded(dir.path(), {"stn.bin", "/net", name});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out.substr(0, adding(name).size()), adding(name));
    EXPECT_EQ(dir.read(name), VGA_ROM);
    EXPECT_EQ(dir.entries(), e2e::sorted({"stn.bin", name, "bios.rom"}));
  }
}

// A run that changed nothing leaves the image file alone: same inode, same time, hard
// links intact.  A changed image keeps its owner, group and permission bits.
TEST(FileSafety, WriteBackKeepsWhatTheUserSet) {
  const std::vector<std::vector<std::string> > unchanged = {
      {"/D"}, {"/vga", "extract", "out.bin"}, {"/epa", "release"}, {"/epa", "extract"}};
  for (const auto& pair : unchanged) {
    SCOPED_TRACE(pair.front() + " " + pair.back());
    testimg::ScratchDir dir;
    dir.write("stn.bin", image_with_vga());
    fs::create_hard_link(dir.file("stn.bin"), dir.file("other-name.bin"));
    ::chmod(dir.file("stn.bin").c_str(), 0640);
    struct stat before {};
    ASSERT_EQ(::stat(dir.file("stn.bin").c_str(), &before), 0);
    ::usleep(20000);
    std::vector<std::string> args{"stn.bin"};
    args.insert(args.end(), pair.begin(), pair.end());
    const Outcome o = run_bounded(dir.path(), args);
    EXPECT_EQ(o.status, 0);
    struct stat after {};
    ASSERT_EQ(::stat(dir.file("stn.bin").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_nlink, 2u);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec);
  }

  if (!running_as_root()) {
    std::cout << "[ SKIPPED  ] owner and group: needs root\n";
    return;
  }
  testimg::ScratchDir dir;
  dir.write("stn.bin", image_with_vga());
  ASSERT_EQ(::chown(dir.file("stn.bin").c_str(), OTHER_USER, THIRD_USER), 0);
  ::chmod(dir.file("stn.bin").c_str(), 0604);
  const Outcome o = run_bounded(dir.path(), {"stn.bin", "/vga", "release"});
  EXPECT_EQ(o.status, 0);
  struct stat after {};
  ASSERT_EQ(::stat(dir.file("stn.bin").c_str(), &after), 0);
  EXPECT_EQ(after.st_uid, OTHER_USER);
  EXPECT_EQ(after.st_gid, THIRD_USER);
  EXPECT_EQ(after.st_mode & 07777, 0604u);
  EXPECT_NE(dir.read("stn.bin"), image_with_vga());
}

// The output of an extraction on another file system is written whole, under its name.
TEST(FileSafety, ExtractionOntoAnotherFileSystem) {
  testimg::ScratchDir dir;
  const std::string other = "/dev/shm";
  struct stat here {
  }, there{};
  if (::stat(dir.path().c_str(), &here) != 0 || ::stat(other.c_str(), &there) != 0 || here.st_dev == there.st_dev)
    GTEST_SKIP() << "no second file system at " << other;
  char tmpl[] = "/dev/shm/optmix-out-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string out_dir = tmpl;
  dir.write("stn.bin", image_with_vga());
  write_bytes(out_dir + "/net.out", text("an older output"));
  fs::create_directory_symlink(out_dir, dir.file("mnt"));  // a mount of another file system
  const Outcome o = run_bounded(dir.path(), {"stn.bin", "/vga", "extract", "mnt/net.out"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "VGA Type 4013:0 ROM is extracted.\n");
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(testimg::read_file(out_dir + "/net.out"), VGA_DATA);
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"mnt", "stn.bin"}));
  std::vector<std::string> there_now;
  for (const auto& e : fs::directory_iterator(out_dir)) there_now.push_back(e.path().filename().string());
  EXPECT_EQ(there_now, std::vector<std::string>{"net.out"});
  fs::remove_all(out_dir);
}

// Refused and failed runs leave no working file they created; a copy that a killed
// write-back left beside the image is removed by the next run on that image.
TEST(FileSafety, NothingIsLeftBehind) {
  auto big_bitmap = [](auto& d) {
    Bytes b = small_bitmap();
    b[18] = 0x81;  // 641 pixels wide
    b[19] = 0x02;
    d.write("big.bmp", b);
  };
  const std::string long_name(231, 'x');
  const Case cases[] = {
      {"a bitmap above 640 x 480",
       big_bitmap,
       {"stn.bin", "/logo", "big.bmp"},
       57,
       "BMP size exceed, max size is 640x480\n",
       "",
       {}},
      {"a bitmap name too long for a header",
       [&](auto& d) { d.write(long_name, small_bitmap()); },
       {"stn.bin", "/logo", long_name},
       1,
       "Name too long: " + long_name + "\n",
       "",
       {}},
      {"an executable name too long for a header",
       [&](auto& d) { d.write(long_name, executable()); },
       {"stn.bin", "/sys", long_name},
       1,
       "Name too long: " + long_name + "\n",
       "",
       {}},
      {"a stale write-back copy",
       [](auto& d) { d.write_text(".stn.bin.optmix-new", "half a copy"); },
       {"stn.bin", "/D"},
       0,
       "",
       "",
       {".stn.bin.optmix-new"}},
  };
  for (Case c : cases) {
    if (c.status == 0) {
      testimg::ScratchDir clean;
      clean.write("stn.bin", image_with_vga());
      c.out = run_bounded(clean.path(), c.args).out;
    }
    run_case(c);
  }
  testimg::ScratchDir dir;
  dir.write("stn.bin", image_with_vga());
  dir.write_text(".stn.bin.optmix-new", "half a copy");
  EXPECT_EQ(run_bounded(dir.path(), {"stn.bin", "/D"}).status, 0);
  EXPECT_FALSE(dir.exists(".stn.bin.optmix-new"));
}

// Working files that cannot be created or written end the pair as a failed write.
TEST(FileSafety, WorkingFilesThatCannotBeWritten) {
  const Case cases[] = {
      {"TEMP01 a directory",
       [](auto& d) { fs::create_directory(d.file("TEMP01")); },
       {"stn.bin", "/vga", "VGA.BIN"},
       1,
       "Can't open temporary file\n",
       "TEMP01: a directory is in the way\n",
       {}},
      {"bios.rom a directory",
       [](auto& d) { fs::create_directory(d.file("bios.rom")); },
       {"stn.bin", "/vga", "VGA.BIN"},
       1,
       "",
       "",
       {}},
      {"ACPITBL.BIN a directory",
       [](auto& d) {
         fs::create_directory(d.file("ACPITBL.BIN"));
         d.write("ACPITBL.EXE", executable());
         d.write_text("DSDT.AML", "dsdt");
       },
       {"stn.bin", "/acpitbl"},
       54,
       "ACPITBL.BIN open in failure !!!\n",
       "ACPITBL.BIN: a directory is in the way\n",
       {}},
      // Names the run no longer writes: a directory there is in nobody's way.
      {"FILE_TEM.STV a directory",
       [](auto& d) {
         fs::create_directory(d.file("FILE_TEM.STV"));
         d.write("PROG.EXE", executable());
       },
       {"stn.bin", "/sys", "PROG.EXE"},
       0,
       "",
       "",
       {"stn.bin", "bios.rom"}},
      {"PelixBmp.bmp a directory",
       [](auto& d) {
         fs::create_directory(d.file("PelixBmp.bmp"));
         d.write("pic.bmp", small_bitmap());
       },
       {"stn.bin", "/logo", "pic.bmp"},
       0,
       "",
       "",
       {"stn.bin", "bios.rom"}},
      {"FILE_BUF.BIN a directory",
       [](auto& d) { fs::create_directory(d.file("FILE_BUF.BIN")); },
       {"stn.bin", "/vga", "extract", "out.bin"},
       0,
       "VGA Type 4013:0 ROM is extracted.\n",
       "",
       {"out.bin"}},
      {"the output the image itself",
       [](auto&) {},
       {"stn.bin", "/vga", "extract", "stn.bin"},
       0,
       "VGA Type 4013:0 ROM can't extracted.\n",
       "stn.bin: the output would replace the image\n",
       {}},
  };
  for (Case c : cases) {
    if (c.status == 0 && c.out.empty()) {
      // An add that goes through: its lines as a clean run prints them.
      testimg::ScratchDir clean;
      clean.write("stn.bin", image_with_vga());
      clean.write("PROG.EXE", executable());
      clean.write("pic.bmp", small_bitmap());
      const Outcome ref = run_bounded(clean.path(), c.args);
      ASSERT_EQ(ref.status, 0) << c.name;
      c.out = ref.out;
      c.err = ref.err;
    }
    if (c.name == "bios.rom a directory") {
      testimg::ScratchDir clean;
      clean.write("stn.bin", image_with_vga());
      clean.write("VGA.BIN", VGA_ROM);
      c.out = run_bounded(clean.path(), c.args).out;
      c.out += "Can't write\n";
      c.err = "bios.rom: a directory is in the way\n";
    }
    run_case(c);
  }
}

// A packed module that a file-size limit cuts short is never inserted: the run ends
// (stored data with "Unable to write", packed data with "Can't write"), nothing is left.
TEST(FileSafety, APackedModuleCutShortIsNeverInserted) {
  struct Cut {
    const char* name;
    Bytes body;
    std::string out_end;
  };
  // 40,000 bytes of 8 random bits each do not shrink; of 4 random bits each they pack to
  // about half: either way more than the 16 KiB limit.
  auto noise = [](unsigned bits) {
    std::mt19937 random(7);
    Bytes b(40000);
    for (auto& x : b) x = static_cast<std::uint8_t>(random() & ((1u << bits) - 1));
    return b;
  };
  const Cut cuts[] = {
      {"packed", noise(4), "Can't write\n"},
      {"stored", noise(8), "Unable to write\n"},
  };
  for (const Cut& c : cuts) {
    SCOPED_TRACE(c.name);
    testimg::ScratchDir dir;
    dir.write("stn.bin", image_with_vga());
    Bytes big = executable();
    big.resize(32);  // the header alone: the body is the noise
    big.insert(big.end(), c.body.begin(), c.body.end());
    dir.write("PROG.EXE", big);
    const auto before = snapshot(dir.path());
    const testimg::RunResult r = testimg::run_program(
        "/bin/sh", dir, {"-c", "ulimit -f 16 && exec \"$0\" \"$@\"", OPTMIX_BINARY, "stn.bin", "/sys", "PROG.EXE"});
    EXPECT_EQ(r.status, 1);
    ASSERT_GE(r.out.size(), c.out_end.size());
    EXPECT_EQ(r.out.substr(0, 16), "Adding PROG.EXE ");
    EXPECT_EQ(r.out.substr(r.out.size() - c.out_end.size()), c.out_end);
    EXPECT_EQ(r.err.substr(r.err.size() - 22), "TEMP01: no space left\n");
    EXPECT_EQ(snapshot(dir.path()), before);
  }
}

// A run that finds the image or its directory locked by another run says so and waits;
// it goes on, from the file as the other run left it, once the lock is released.  The
// other run is played by this test, holding the locks a run takes (platform layer).
TEST(FileSafety, ASecondRunWaitsForTheLock) {
  for (const bool lock_directory : {false, true}) {
    SCOPED_TRACE(lock_directory ? "directory" : "image");
    testimg::ScratchDir dir;
    dir.write("stn.bin", image_with_vga());
    dir.write("VGA.BIN", VGA_ROM);
    platform::NativeFile held = platform::NO_FILE;
    if (lock_directory) {
      ASSERT_EQ(platform::open_directory(dir.path(), held), platform::FileError::none);
      ASSERT_EQ(platform::try_lock_directory(held), platform::FileError::none);
    } else {
      ASSERT_EQ(platform::open_for_update(dir.file("stn.bin"), held), platform::FileError::none);
      ASSERT_EQ(platform::try_lock_file(held, platform::LockKind::exclusive), platform::FileError::none);
    }
    // Only an add locks the directory; both lock the image.
    const std::vector<std::string> args = {"stn.bin", "/vga", "release", "/net", "VGA.BIN"};
    testimg::ScratchDir capture;
    const pid_t pid = start_optmix(dir.path(), args, capture.file("run"));
    const std::string waiting =
        lock_directory ? "Waiting for another run in this directory\n" : "Waiting for another run on stn.bin\n";
    // Polled until the run says it waits, or has ended without waiting.
    EXPECT_TRUE(wait_for_text(pid, capture.file("run.err"), waiting, true)) << "the run did not wait";
    EXPECT_EQ(dir.read("stn.bin"), image_with_vga());
    platform::close_file(held);
    const Outcome o = finish(pid, capture.file("run"));
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out.substr(0, 35), "VGA Type 4013:0 ROM is releaseed.\nA");
    EXPECT_EQ(o.err.substr(0, waiting.size()), waiting);
    EXPECT_NE(dir.read("stn.bin"), image_with_vga());
  }
}

// Simultaneous adds of two different modules to one image, from one directory and from
// two: every run that ends with 0 has its module in the final image.
TEST(FileSafety, SimultaneousAddsLoseNoUpdate) {
  constexpr int TRIES = 40;
  int lost = 0;
  int failed_runs = 0;
  int waited = 0;
  for (const bool same_directory : {true, false}) {
    for (int i = 0; i < TRIES; ++i) {
      testimg::ScratchDir a_dir;
      testimg::ScratchDir b_dir;
      const testimg::ScratchDir& b_cwd = same_directory ? a_dir : b_dir;
      a_dir.write("stn.bin", testimg::standard_image().bytes);
      a_dir.write("A.ROM", e2e::code_like(6000, 100 + i));
      b_cwd.write("B.ROM", e2e::code_like(6000, 200 + i));
      const std::string image = a_dir.file("stn.bin");
      testimg::ScratchDir capture;
      int gate[2];
      ASSERT_EQ(::pipe(gate), 0);
      const pid_t a = start_optmix(a_dir.path(), {image, "/vga", "A.ROM"}, capture.file("a"), std::nullopt, gate);
      const pid_t b = start_optmix(b_cwd.path(), {image, "/net", "B.ROM"}, capture.file("b"), std::nullopt, gate);
      ::close(gate[0]);
      ::close(gate[1]);  // both start now
      const Outcome ra = finish(a, capture.file("a"));
      const Outcome rb = finish(b, capture.file("b"));
      ASSERT_NE(ra.status, HUNG);
      ASSERT_NE(rb.status, HUNG);
      if (ra.err.find("Waiting") != std::string::npos || rb.err.find("Waiting") != std::string::npos) ++waited;
      const auto modules = e2e::chain(a_dir.read("stn.bin"), L::main0_start, L::main0_end);
      auto has = [&](std::uint16_t type_id) {
        for (const auto& m : modules)
          if (m.type_id == type_id) return true;
        return false;
      };
      failed_runs += (ra.status != 0) + (rb.status != 0);
      if (ra.status == 0 && !has(0x4013)) ++lost;
      if (rb.status == 0 && !has(0x4011)) ++lost;
    }
  }
  std::cout << "[ MEASURED ] " << 2 * TRIES << " tries of two simultaneous adds: " << lost << " updates lost, "
            << failed_runs << " runs ended non-zero, " << waited << " tries where one run waited\n";
  EXPECT_EQ(lost, 0);
  EXPECT_EQ(failed_runs, 0);
}

namespace {

// Makes a socket file at `path`; false where none can be bound there.
bool make_socket(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (s < 0) return false;
  const bool bound = ::bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(s);
  return bound;
}

std::uint32_t mode_of(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Where a run that changes nothing and one that does are compared: the same run in a clean
// directory holding the image with its VGA module, VGA.BIN and `extra`.
struct Reference {
  testimg::ScratchDir dir;
  Outcome outcome;
  Reference(
      const std::vector<std::string>& args,
      const std::function<void(const testimg::ScratchDir&)>& extra = [](const testimg::ScratchDir&) {}) {
    dir.write("stn.bin", image_with_vga());
    dir.write("VGA.BIN", VGA_ROM);
    extra(dir);
    outcome = run_bounded(dir.path(), args);
  }
};

}  // namespace

// A run started with some of its standard descriptors closed opens them on the null
// device before anything else: no file it opens (the directory it locks, the image,
// TEMP01, an output) gets one of their numbers and with it the run's messages.
TEST(FileSafety, ClosedStandardDescriptorsNeverReceiveTheToolsOutput) {
  const std::vector<std::vector<std::string> > runs = {
      {"stn.bin", "/D"},
      {"stn.bin", "/vga", "release"},
      {"stn.bin", "/net", "VGA.BIN", "/vga", "extract", "out.bin", "/D"},
  };
  const std::vector<std::vector<int> > closings = {{0}, {1}, {2}, {1, 2}, {0, 2}, {0, 1, 2}};
  for (const auto& args : runs) {
    const Reference ref(args);
    ASSERT_EQ(ref.outcome.status, 0);
    for (const auto& closed : closings) {
      std::string which;
      for (const int fd : closed) which += " " + std::to_string(fd);
      SCOPED_TRACE(args[1] + ", descriptors closed:" + which);
      testimg::ScratchDir dir;
      dir.write("stn.bin", image_with_vga());
      dir.write("VGA.BIN", VGA_ROM);
      Launch how;
      how.closed = closed;
      const Outcome o = run_bounded(dir.path(), args, how);
      auto is_closed = [&](int fd) { return std::find(closed.begin(), closed.end(), fd) != closed.end(); };
      EXPECT_EQ(o.status, 0);
      EXPECT_EQ(o.out, is_closed(1) ? "" : ref.outcome.out);
      EXPECT_EQ(o.err, is_closed(2) ? "" : ref.outcome.err);
      EXPECT_EQ(dir.entries(), ref.dir.entries());
      for (const std::string& name : ref.dir.entries()) EXPECT_EQ(dir.read(name), ref.dir.read(name)) << name;
    }
  }
}

// An extraction's output replaces a regular file (keeping its permission bits) or a
// symbolic link (the link itself, never its target), and nothing else: a pipe, a socket,
// a device or a directory under the output's name is refused with the reason, the pair
// reports "can't", and nothing changes.
TEST(FileSafety, AnExtractionReplacesOnlyARegularFileOrALink) {
  const std::vector<std::string> args = {"stn.bin", "/vga", "extract", "out.bin", "/D"};
  const Reference ref({"stn.bin", "/D"});
  const std::string cannot = "VGA Type 4013:0 ROM can't extracted.\n" + ref.outcome.out;
  std::vector<Case> cases = {
      {"a pipe as the output", fifo("out.bin"), args, 0, cannot, "out.bin: not a regular file\n", {}},
      {"a directory as the output",
       [](auto& d) { fs::create_directory(d.file("out.bin")); },
       args,
       0,
       cannot,
       "out.bin: a directory is in the way\n",
       {}},
      {"a socket as the output",
       [](auto& d) { ASSERT_TRUE(make_socket(d.file("out.bin"))); },
       args,
       0,
       cannot,
       "out.bin: not a regular file\n",
       {}},
      {"a link to a directory as the output is replaced",
       [](auto& d) {
         fs::create_directory(d.file("sub"));
         fs::create_directory_symlink("sub", d.file("out.bin"));
       },
       args,
       0,
       "VGA Type 4013:0 ROM is extracted.\n" + ref.outcome.out,
       "",
       {"out.bin"}},
  };
  // A device of its own in the scratch directory (the null device's numbers), where the
  // system lets this test make one.
  {
    testimg::ScratchDir probe;
    if (::mknod(probe.file("dev").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0)
      cases.push_back({"a device as the output",
                       [](auto& d) { ASSERT_EQ(::mknod(d.file("out.bin").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0); },
                       args,
                       0,
                       cannot,
                       "out.bin: not a regular file\n",
                       {}});
    else
      std::cout << "[ SKIPPED  ] a device as the output: no device can be made here\n";
  }
  for (const Case& c : cases) run_case(c);

  // A regular file keeps its permission bits; a link is replaced by a regular file and
  // its target stays as it was.
  for (const std::uint32_t mode : {0600u, 0640u, 0755u, 0444u, 0700u}) {
    SCOPED_TRACE(mode);
    testimg::ScratchDir dir;
    dir.write("stn.bin", image_with_vga());
    dir.write_text("out.bin", "an older output");
    ASSERT_EQ(::chmod(dir.file("out.bin").c_str(), mode), 0);
    const Outcome o = run_bounded(dir.path(), {"stn.bin", "/vga", "extract", "out.bin"});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "VGA Type 4013:0 ROM is extracted.\n");
    EXPECT_EQ(dir.read("out.bin"), VGA_DATA);
    EXPECT_EQ(mode_of(dir.file("out.bin")), mode);
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"out.bin", "stn.bin"}));
  }
  testimg::ScratchDir dir;
  dir.write("stn.bin", image_with_vga());
  dir.write_text("victim", "the user's own file");
  fs::create_symlink("victim", dir.file("out.bin"));
  const Outcome o = run_bounded(dir.path(), {"stn.bin", "/vga", "extract", "out.bin"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "VGA Type 4013:0 ROM is extracted.\n");
  EXPECT_FALSE(fs::is_symlink(dir.file("out.bin")));
  EXPECT_EQ(dir.read("out.bin"), VGA_DATA);
  EXPECT_EQ(dir.read("victim"), text("the user's own file"));
}

// A module that cannot be unpacked at all (a method the tool does not unpack, a header
// whose first byte is 0) is not extracted: no output is written, a file of that name
// stays as it was, and the pair says "can't".
TEST(FileSafety, AModuleThatCannotBeUnpackedWritesNoOutput) {
  auto image_with = [](const Bytes& module) {
    testimg::ImageBuilder b = testimg::standard_image();
    b.add_module(L::main0_start, module);
    return b.bytes;
  };
  Bytes no_header = testimg::stored_module("VGA.ROM", 0x4013, VGA_DATA);
  no_header[0] = 0;
  struct Kind {
    const char* name;
    Bytes image;
    std::string err;
  };
  const Kind kinds[] = {
      {"an unknown method",
       image_with(testimg::module_file("VGA.ROM", 0x4013, VGA_DATA, static_cast<std::uint32_t>(VGA_DATA.size()),
                                       testimg::crc16(VGA_DATA), '7')),
       "Unknown method: 55\n"},  // the value of the method byte, the digit 7
      {"a header byte of 0", image_with(no_header), ""},
  };
  for (const Kind& k : kinds) {
    for (const bool older : {false, true}) {
      const Bytes image = k.image;
      run_case({std::string(k.name) + (older ? ", an older output there" : ""),
                [&](const testimg::ScratchDir& d) {
                  d.write("stn.bin", image);
                  if (older) d.write_text("out.bin", "an older output");
                },
                {"stn.bin", "/vga", "extract", "out.bin"},
                0,
                "VGA Type 4013:0 ROM can't extracted.\n",
                k.err,
                {}});
    }
  }
}

// An input that opens but cannot be read is one that cannot be opened (54), with the
// reason; it is opened once.
TEST(FileSafety, AnInputThatCannotBeReadIsOneThatCannotBeOpened) {
  // Reading this process's memory at offset 0 fails: nothing is mapped there.
  const std::string unreadable = "/proc/self/mem";
  if (!fs::exists(unreadable)) GTEST_SKIP() << "no " << unreadable << " here";
  const Case cases[] = {
      {"the operand",
       [](auto&) {},
       {"stn.bin", "/vga", unreadable},
       54,
       "Can't open " + unreadable + "\n",
       unreadable + ": input/output error\n",
       {}},
      {"ACPITBL.EXE",
       [&](auto& d) { fs::create_symlink(unreadable, d.file("ACPITBL.EXE")); },
       {"stn.bin", "/acpitbl"},
       54,
       "ACPITBL.EXE open in failure !!!\n",
       "ACPITBL.EXE: input/output error\n",
       {}},
      {"DSDT.AML",
       [&](auto& d) {
         d.write("ACPITBL.EXE", executable());
         fs::create_symlink(unreadable, d.file("DSDT.AML"));
       },
       {"stn.bin", "/acpitbl"},
       54,
       "DSDT.AML open in failure !!!\n",
       "DSDT.AML: input/output error\n",
       {}},
  };
  for (const Case& c : cases) run_case(c);
}

// An image with more than one name (hard links) is never changed: replacing it would
// leave its other names on the old bytes.  Listings and extractions work as usual.
TEST(FileSafety, AnImageWithSeveralNamesIsNotChanged) {
  auto names = [](int count) {
    return [count](const testimg::ScratchDir& d) {
      for (int i = 2; i <= count; ++i) fs::create_hard_link(d.file("stn.bin"), d.file("name" + std::to_string(i)));
    };
  };
  const Reference listing({"stn.bin", "/D"});
  const Case cases[] = {
      {"two names, released from",
       names(2),
       {"stn.bin", "/vga", "release"},
       1,
       "VGA Type 4013:0 ROM is releaseed.\nCan't write stn.bin\n",
       "stn.bin: has 2 names (hard links); it is not changed\n",
       {}},
      {"three names, added to",
       names(3),
       {"stn.bin", "/D", "/net", "VGA.BIN"},
       1,
       "",
       "stn.bin: has 3 names (hard links); it is not changed\n",
       {"bios.rom"}},
      {"two names, listed and extracted from",
       names(2),
       {"stn.bin", "/D", "/vga", "extract", "out.bin", "/net", "release"},
       0,
       listing.outcome.out + "VGA Type 4013:0 ROM is extracted.\nNET Type 4011:0 ROM can't releaseed.\n",
       "",
       {"out.bin"}},
  };
  for (Case c : cases) {
    if (c.out.empty()) {
      const Reference ref({"stn.bin", "/D", "/net", "VGA.BIN"});
      c.out = ref.outcome.out + "Can't write stn.bin\n";
    }
    run_case(c);
  }
}

// A "bios.rom" that is a regular, non-empty file and not a packed module is the user's
// own: an add (or the ACPI merge) is refused before anything is packed or written.  An
// empty one, a packed module of an earlier run, or a link is replaced as before.
TEST(FileSafety, AUsersBiosRomIsNeverReplaced) {
  const std::string reason = "bios.rom: not a packed module; left as it is\n";
  const Reference released({"stn.bin", "/vga", "release"});
  const Case cases[] = {
      {"notes of the user's",
       [](auto& d) { d.write_text("bios.rom", "my notes"); },
       {"stn.bin", "/vga", "VGA.BIN"},
       1,
       "Can't write\n",
       reason,
       {}},
      {"a backup of a BIOS",
       [](auto& d) { d.write("bios.rom", image_with_vga()); },
       {"stn.bin", "/vga", "release", "/net", "VGA.BIN"},
       1,
       released.outcome.out + "Can't write\n",
       reason,
       {}},
      {"three bytes",
       [](auto& d) { d.write_text("bios.rom", "-lh"); },
       {"stn.bin", "/vga", "VGA.BIN"},
       1,
       "Can't write\n",
       reason,
       {}},
      {"before the ACPI merge",
       [](auto& d) {
         d.write_text("bios.rom", "my notes");
         d.write("ACPITBL.EXE", executable());
         d.write_text("DSDT.AML", "dsdt table");
       },
       {"stn.bin", "/acpitbl"},
       1,
       "Can't write\n",
       reason,
       {}},
  };
  for (const Case& c : cases) run_case(c);

  // Replaced as before: the add goes through as in a clean directory.
  const Reference added({"stn.bin", "/vga", "VGA.BIN"});
  ASSERT_EQ(added.outcome.status, 0);
  struct Replaced {
    const char* name;
    std::function<void(const testimg::ScratchDir&)> plant;
  };
  const Replaced replaced[] = {
      {"an empty file", [](auto& d) { d.write("bios.rom", Bytes{}); }},
      {"a packed module of an earlier run",
       [](auto& d) { d.write("bios.rom", testimg::stored_module("OLD.ROM", 0x4013, VGA_DATA)); }},
      {"a link", link_to_victim("bios.rom")},
  };
  for (const Replaced& r : replaced) {
    SCOPED_TRACE(r.name);
    testimg::ScratchDir dir;
    dir.write("stn.bin", image_with_vga());
    dir.write("VGA.BIN", VGA_ROM);
    dir.write_text("victim", "the user's own file");
    r.plant(dir);
    const Outcome o = run_bounded(dir.path(), {"stn.bin", "/vga", "VGA.BIN"});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, added.outcome.out);
    EXPECT_EQ(dir.read("stn.bin"), added.dir.read("stn.bin"));
    EXPECT_EQ(dir.read("bios.rom"), added.dir.read("bios.rom"));
    EXPECT_FALSE(fs::is_symlink(dir.file("bios.rom")));
    EXPECT_EQ(dir.read("victim"), text("the user's own file"));
  }
}

namespace {

constexpr const char* SHORT_WAIT = "0.3";  // OPTMIX_LOCK_TIMEOUT of the cases that give up

// Another program holding a lock until this object goes: a child process that runs
// `take` (which opens and locks what it wants) and then waits to be killed.
class LockHolder {
 public:
  explicit LockHolder(const std::function<bool()>& take) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      const char answer = take() ? 'y' : 'n';
      (void)!::write(ready[1], &answer, 1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char answer = 'n';
    while (::read(ready[0], &answer, 1) < 0) {
    }
    ::close(ready[0]);
    held_ = answer == 'y';
  }
  ~LockHolder() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0) {
    }
  }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;
  bool held() const { return held_; }

 private:
  pid_t pid_ = -1;
  bool held_ = false;
};

// A WhileRunning that holds a lock taken by `take` on the file `name` of the directory.
WhileRunning holding(const std::string& name, std::function<bool(int fd)> lock, int flags = O_RDONLY) {
  return [=](const testimg::ScratchDir& d) -> std::shared_ptr<void> {
    const std::string path = name == "." ? d.path() : d.file(name);
    auto holder = std::make_shared<LockHolder>([&] {
      const int fd = ::open(path.c_str(), flags);
      return fd >= 0 && lock(fd);
    });
    EXPECT_TRUE(holder->held()) << "the lock on " << name << " could not be taken";
    return holder;
  };
}

std::string gave_up_on_image(const std::string& name) {
  return "Waiting for another run on " + name + "\n" + name + ": still locked by another run or program after " +
         SHORT_WAIT + " seconds; gave up (OPTMIX_LOCK_TIMEOUT)\n";
}

}  // namespace

// No run waits forever for a lock: the image's lock is one that flock() users never meet,
// readers share it, and a lock held longer than OPTMIX_LOCK_TIMEOUT seconds (by a run or
// by a program that locks the whole file with lockf) makes the run give up with the reason
// and 75, nothing written.  The directory is locked only by a command line that adds.
TEST(FileSafety, NoRunWaitsForeverForALock) {
  auto by_flock = [](int fd) { return ::flock(fd, LOCK_EX) == 0; };
  auto by_lockf = [](int fd) { return ::lockf(fd, F_LOCK, 0) == 0; };
  auto as_reader = [](int fd) {
    return platform::try_lock_file(fd, platform::LockKind::shared) == platform::FileError::none;
  };
  const Reference listing({"stn.bin", "/D"});
  struct LockCase {
    Case c;
    WhileRunning around;
  };
  Launch short_wait;
  short_wait.env = {{"OPTMIX_LOCK_TIMEOUT", SHORT_WAIT}};
  const std::string released = "VGA Type 4013:0 ROM is releaseed.\n";
  const LockCase cases[] = {
      {{"flock on the image: a release goes on at once",
        [](auto&) {},
        {"stn.bin", "/vga", "release"},
        0,
        released,
        "",
        {"stn.bin"},
        short_wait},
       holding("stn.bin", by_flock)},
      {{"flock on the image: a listing goes on at once",
        [](auto&) {},
        {"stn.bin", "/D"},
        0,
        listing.outcome.out,
        "",
        {},
        short_wait},
       holding("stn.bin", by_flock)},
      {{"another reader: a listing and an extraction go on at once",
        [](auto&) {},
        {"stn.bin", "/vga", "extract", "out.bin"},
        0,
        "VGA Type 4013:0 ROM is extracted.\n",
        "",
        {"out.bin"},
        short_wait},
       holding("stn.bin", as_reader)},
      {{"another reader: a release gives up",
        [](auto&) {},
        {"stn.bin", "/vga", "release"},
        75,
        "stn.bin Error.\n",
        gave_up_on_image("stn.bin"),
        {},
        short_wait},
       holding("stn.bin", as_reader)},
      {{"lockf on the whole image: a release gives up",
        [](auto&) {},
        {"stn.bin", "/vga", "release"},
        75,
        "stn.bin Error.\n",
        gave_up_on_image("stn.bin"),
        {},
        short_wait},
       holding("stn.bin", by_lockf, O_RDWR)},
      {{"lockf on the whole image: a listing gives up",
        [](auto&) {},
        {"stn.bin", "/D"},
        75,
        "stn.bin Error.\n",
        gave_up_on_image("stn.bin"),
        {},
        short_wait},
       holding("stn.bin", by_lockf, O_RDWR)},
      {{"the directory locked: a release does not lock it",
        [](auto&) {},
        {"stn.bin", "/vga", "release"},
        0,
        released,
        "",
        {"stn.bin"},
        short_wait},
       holding(".", by_flock)},
      {{"the directory locked: an add gives up",
        [](auto&) {},
        {"stn.bin", "/vga", "release", "/net", "VGA.BIN"},
        75,
        "stn.bin Error.\n",
        std::string("Waiting for another run in this directory\noptmix: the current directory is still locked by ") +
            "another run or program after " + SHORT_WAIT + " seconds; gave up (OPTMIX_LOCK_TIMEOUT)\n",
        {},
        short_wait},
       holding(".", by_flock)},
  };
  for (const LockCase& lc : cases) run_case(lc.c, lc.around);

  // A timeout that is not a number of seconds: said so, and the default used.
  Launch odd;
  odd.env = {{"OPTMIX_LOCK_TIMEOUT", "soon"}};
  run_case({"OPTMIX_LOCK_TIMEOUT=soon",
            [](auto&) {},
            {"stn.bin", "/D"},
            0,
            listing.outcome.out,
            "optmix: OPTMIX_LOCK_TIMEOUT is not a number of seconds; waiting 30 seconds for a lock\n",
            {},
            odd});
}

// A current directory that cannot be opened to be locked (it may be written and searched
// but not read, mode 0300): the first pair that would write a working file there is
// refused before it writes anything, with the reason; pairs before it, and command lines
// that write no working file, run as usual.
TEST(FileSafety, ADirectoryThatCannotBeLockedRefusesOnlyTheAdd) {
  const bool root = running_as_root();
  std::string why;
  if (root && testimg::binary_for_other_users(why).empty()) GTEST_SKIP() << why;
  const std::string refused =
      "optmix: the current directory cannot be locked for its working files: permission denied\n";
  const Reference listing({"stn.bin", "/D"});
  struct Row {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
    std::vector<std::string> changes;
  };
  const Row rows[] = {
      {"an add", {"stn.bin", "/vga", "VGA.BIN"}, 1, "Can't open temporary file\n", refused, {}},
      {"a release, then an add",
       {"stn.bin", "/vga", "release", "/net", "VGA.BIN"},
       1,
       "VGA Type 4013:0 ROM is releaseed.\nCan't open temporary file\n",
       refused,
       {}},
      {"the ACPI merge", {"stn.bin", "/acpitbl"}, 1, "Can't open temporary file\n", refused, {}},
      {"a release", {"stn.bin", "/vga", "release"}, 0, "VGA Type 4013:0 ROM is releaseed.\n", "", {"stn.bin"}},
      {"a listing and an extraction",
       {"stn.bin", "/D", "/vga", "extract", "out.bin"},
       0,
       listing.outcome.out + "VGA Type 4013:0 ROM is extracted.\n",
       "",
       {"out.bin"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::unique_ptr<testimg::ScratchDir> top =
        root ? testimg::scratch_for_other_users(why) : std::make_unique<testimg::ScratchDir>();
    if (!top) GTEST_SKIP() << why;
    const std::string work = top->file("work");
    ASSERT_EQ(::mkdir(work.c_str(), 0700), 0);
    write_bytes(work + "/stn.bin", image_with_vga());
    write_bytes(work + "/VGA.BIN", VGA_ROM);
    write_bytes(work + "/ACPITBL.EXE", executable());
    write_bytes(work + "/DSDT.AML", text("dsdt table"));
    if (root) {
      for (const std::string& name : {std::string(), std::string("/stn.bin"), std::string("/VGA.BIN"),
                                      std::string("/ACPITBL.EXE"), std::string("/DSDT.AML")}) {
        ASSERT_EQ(::chown((work + name).c_str(), OTHER_USER, OTHER_USER), 0);
      }
    }
    const Snapshot before = snapshot(work);
    ASSERT_EQ(::chmod(work.c_str(), 0300), 0);
    const Outcome o = run_bounded(work, r.args, root ? std::optional<uid_t>(OTHER_USER) : std::nullopt);
    ASSERT_EQ(::chmod(work.c_str(), 0700), 0);
    EXPECT_EQ(o.status, r.status);
    EXPECT_EQ(o.out, r.out);
    EXPECT_EQ(o.err, r.err);
    expect_only_changed(before, snapshot(work), r.changes);
  }
}

// An image the run may read but not write: a command line that only lists and extracts
// loads it; one that adds or releases needs write access and is refused as before
// ("IMAGE Error.", 75), with the reason.
TEST(FileSafety, AnImageThatMayNotBeWrittenIsListedAndExtractedFrom) {
  const bool root = running_as_root();
  std::string why;
  if (root && testimg::binary_for_other_users(why).empty()) GTEST_SKIP() << why;
  const Reference listing({"stn.bin", "/D"});
  const std::string refused =
      "stn.bin: permission denied (the command line changes the image, which needs write access)\n";
  struct Row {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
    std::vector<std::string> changes;
  };
  const Row rows[] = {
      {"a listing", {"stn.bin", "/D"}, 0, listing.outcome.out, "", {}},
      {"an extraction and a listing",
       {"stn.bin", "/vga", "extract", "out.bin", "/D"},
       0,
       "VGA Type 4013:0 ROM is extracted.\n" + listing.outcome.out,
       "",
       {"out.bin"}},
      {"a release", {"stn.bin", "/vga", "release"}, 75, "stn.bin Error.\n", refused, {}},
      {"a listing, then an add", {"stn.bin", "/D", "/net", "VGA.BIN"}, 75, "stn.bin Error.\n", refused, {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::unique_ptr<testimg::ScratchDir> dir =
        root ? testimg::scratch_for_other_users(why) : std::make_unique<testimg::ScratchDir>();
    if (!dir) GTEST_SKIP() << why;
    dir->write("stn.bin", image_with_vga());
    dir->write("VGA.BIN", VGA_ROM);
    if (root) {
      // The directory is the other user's; the image stays root's, readable by all.
      ASSERT_EQ(::chown(dir->path().c_str(), OTHER_USER, OTHER_USER), 0);
      ASSERT_EQ(::chown(dir->file("VGA.BIN").c_str(), OTHER_USER, OTHER_USER), 0);
      ASSERT_EQ(::chmod(dir->file("stn.bin").c_str(), 0644), 0);
    } else {
      ASSERT_EQ(::chmod(dir->file("stn.bin").c_str(), 0444), 0);
    }
    const Snapshot before = snapshot(dir->path());
    const Outcome o = run_bounded(dir->path(), r.args, root ? std::optional<uid_t>(OTHER_USER) : std::nullopt);
    EXPECT_EQ(o.status, r.status);
    EXPECT_EQ(o.out, r.out);
    EXPECT_EQ(o.err, r.err);
    expect_only_changed(before, snapshot(dir->path()), r.changes);
  }
}

// The tool's hidden files (the copy that replaces the image, the part file of an
// extraction) have names of their own per run: any image or output name a file system
// takes works, and nothing planted under a similar name stands in the way.  The next
// run on an image removes the copies killed write-backs left beside it, and nothing else.
TEST(FileSafety, HiddenFilesFitAnyNameAndAreNeverBlocked) {
  auto utf8_name = [](std::size_t bytes) {
    std::string name;
    while (name.size() + 2 <= bytes - 4) name += "\xc3\xa9";
    while (name.size() < bytes - 4) name += "x";
    return name + ".bin";
  };
  for (const std::size_t length : {std::size_t{232}, std::size_t{245}, std::size_t{255}}) {
    const std::string name = utf8_name(length);
    ASSERT_EQ(name.size(), length);
    run_case({std::to_string(length) + "-byte image name, released from",
              [&](auto& d) { fs::copy_file(d.file("stn.bin"), d.file(name)); },
              {name, "/vga", "release"},
              0,
              "VGA Type 4013:0 ROM is releaseed.\n",
              "",
              {name}});
    run_case({std::to_string(length) + "-byte output name",
              [](auto&) {},
              {"stn.bin", "/vga", "extract", name},
              0,
              "VGA Type 4013:0 ROM is extracted.\n",
              "",
              {name}});
  }

  const Reference busy({"stn.bin", "/vga", "extract", "out.bin", "/net", "VGA.BIN"});
  run_case({"files planted under the hidden names of earlier versions and of this one",
            [](auto& d) {
              fs::create_directory(d.file(".stn.bin.optmix-new"));
              fs::create_directory(d.file(".out.bin.optmix-part"));
              ::mkfifo(d.file(".stn.bin.optmix-new-").c_str(), 0600);
              fs::create_symlink("victim", d.file(".out.bin.optmix-part-0000000000"));
              fs::create_directory(d.file(".stn.bin.optmix-new-zzzzzzzzzz"));
            },
            {"stn.bin", "/vga", "extract", "out.bin", "/net", "VGA.BIN"},
            0,
            busy.outcome.out,
            busy.outcome.err,
            {"stn.bin", "out.bin", "bios.rom"}});

  // Stale copies: those of this image's pattern go, files of other shapes stay.
  const std::string long_name = utf8_name(250);
  const std::string long_copy = platform::hidden_name_start(long_name, "new") + "abcdefghij";
  const Reference listing({"stn.bin", "/D"});
  run_case({"stale copies beside the image",
            [&](auto& d) {
              for (const std::string& n : {std::string(".stn.bin.optmix-new-k3j4h5g6f7"), long_copy})
                d.write_text(n, "half a copy");
              for (const char* n : {".stn.bin.optmix-new-K3J4H5G6F7", ".stn.bin.optmix-new-k3j4h5g6f",
                                    ".stn.bin.optmix-new-k3j4h5g6f7x", ".other.bin.optmix-new-k3j4h5g6f7",
                                    ".stn.bin.optmix-part-k3j4h5g6f7"})
                d.write_text(n, "not a copy of this image");
              fs::create_directory(d.file(".stn.bin.optmix-new-a1b2c3d4e5"));
              fs::copy_file(d.file("stn.bin"), d.file(long_name));
            },
            {"stn.bin", "/D"},
            0,
            listing.outcome.out,
            "",
            {".stn.bin.optmix-new-k3j4h5g6f7"}});
  testimg::ScratchDir dir;
  dir.write("stn.bin", image_with_vga());
  dir.write_text(".stn.bin.optmix-new-k3j4h5g6f7", "half a copy");
  dir.write_text(long_copy, "half a copy");
  fs::copy_file(dir.file("stn.bin"), dir.file(long_name));
  EXPECT_EQ(run_bounded(dir.path(), {"stn.bin", "/D"}).status, 0);
  EXPECT_EQ(run_bounded(dir.path(), {long_name, "/vga", "extract", "out.bin"}).status, 0);
  EXPECT_EQ(dir.entries(), e2e::sorted({"stn.bin", long_name, "out.bin"}));
}

// Write-back carries the image's extended attributes and ACLs to the new file, where the
// process may set them (Linux: every xattr; a POSIX ACL is system.posix_acl_access).
TEST(FileSafety, WriteBackKeepsExtendedAttributesAndACLs) {
#if !defined(__linux__)
  GTEST_SKIP() << "extended attributes are tested on Linux";
#else
  testimg::ScratchDir dir;
  dir.write("stn.bin", image_with_vga());
  const std::string image = dir.file("stn.bin");
  struct statfs fs_info {};
  ::statfs(dir.path().c_str(), &fs_info);
  const std::string user_value = "kept by the write-back";
  if (::setxattr(image.c_str(), "user.optmix-test", user_value.data(), user_value.size(), 0) != 0)
    GTEST_SKIP() << "the scratch file system (type 0x" << std::hex << fs_info.f_type << std::dec
                 << ") takes no user xattrs: " << std::strerror(errno);
  // An access ACL: owner rw, user 65534 r, group r, mask r, others none.
  auto entry = [](std::uint16_t tag, std::uint16_t perm, std::uint32_t id) {
    Bytes e(8);
    e[0] = static_cast<std::uint8_t>(tag);
    e[1] = static_cast<std::uint8_t>(tag >> 8);
    e[2] = static_cast<std::uint8_t>(perm);
    for (int i = 0; i < 4; ++i) e[4 + i] = static_cast<std::uint8_t>(id >> (8 * i));
    return e;
  };
  Bytes acl = {2, 0, 0, 0};
  for (const Bytes& e : {entry(0x01, 6, 0xFFFFFFFF), entry(0x02, 4, 65534), entry(0x04, 4, 0xFFFFFFFF),
                         entry(0x10, 4, 0xFFFFFFFF), entry(0x20, 0, 0xFFFFFFFF)})
    acl.insert(acl.end(), e.begin(), e.end());
  const bool has_acl = ::setxattr(image.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) == 0;
  if (!has_acl) std::cout << "[ SKIPPED  ] the ACL part: " << std::strerror(errno) << "\n";
  const bool trusted = running_as_root() && ::setxattr(image.c_str(), "trusted.optmix-test", "root's", 6, 0) == 0;
  auto attribute = [&](const char* name) {
    Bytes value(4096);
    const ssize_t n = ::getxattr(image.c_str(), name, value.data(), value.size());
    value.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    return value;
  };
  const Bytes acl_before = attribute("system.posix_acl_access");
  struct stat before {};
  ASSERT_EQ(::stat(image.c_str(), &before), 0);

  const Outcome o = run_bounded(dir.path(), {"stn.bin", "/vga", "release"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.err, "");
  struct stat after {};
  ASSERT_EQ(::stat(image.c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino) << "the image was not rewritten";
  EXPECT_NE(dir.read("stn.bin"), image_with_vga());
  EXPECT_EQ(after.st_mode & 07777, before.st_mode & 07777);
  EXPECT_EQ(attribute("user.optmix-test"), text(user_value));
  if (has_acl) {
    EXPECT_FALSE(acl_before.empty());
    EXPECT_EQ(attribute("system.posix_acl_access"), acl_before);
  }
  if (trusted) {
    EXPECT_EQ(attribute("trusted.optmix-test"), text("root's"));
  }
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"stn.bin"});
#endif
}

// A report that did not reach standard output whole is a failed run: the reason on
// standard error, nothing written back (even when the image did not change), exit 1.
TEST(FileSafety, AReportThatCannotBeWrittenIsAFailure) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full here";
  Launch full;
  full.out_path = "/dev/full";
  const std::string no_space = "optmix: standard output: No space left on device\n";
  const Case cases[] = {
      {"a release into a full device", [](auto&) {}, {"stn.bin", "/vga", "release"}, 1, "", no_space, {}, full},
      {"a listing into a full device", [](auto&) {}, {"stn.bin", "/D"}, 1, "", no_space, {}, full},
      // The add's pair ended well, so its packed module stays, as when write-back fails.
      {"an add into a full device",
       [](auto&) {},
       {"stn.bin", "/vga", "VGA.BIN"},
       1,
       "",
       "VGA: replaces VGA.ROM\n" + no_space,
       {"bios.rom"},
       full},
  };
  for (const Case& c : cases) run_case(c);

  // A pipe whose reader has gone.
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  ::close(ends[0]);
  Launch broken;
  broken.out_fd = ends[1];
  run_case({"a release into a pipe nobody reads",
            [](auto&) {},
            {"stn.bin", "/vga", "release"},
            1,
            "",
            "optmix: standard output: Broken pipe\n",
            {},
            broken});
  ::close(ends[1]);
}

namespace {

// Input that packs slowly enough for a signal to land while it is packed (about half a
// second): 8 MB of four random bits a byte.
Bytes slow_input() {
  Bytes b = testimg::pseudo_random(8 << 20, 77);
  for (auto& x : b) x = static_cast<std::uint8_t>('a' + (x & 0x0F));
  return b;
}

}  // namespace

// SIGINT, SIGTERM and SIGHUP end a run as they end any program (the shell sees 128 + n),
// after removing the run's temporary files and the working files of the pair under way;
// the image stays as it was.  A signal ignored when the run starts (nohup) stays ignored.
TEST(FileSafety, ASignalRemovesTheRunsFilesAndLeavesTheImage) {
  const Bytes slow = slow_input();
  struct Route {
    const char* name;
    std::vector<std::string> args;
    std::string adding;  // what stdout says once packing has begun
    std::function<void(const testimg::ScratchDir&)> inputs;
  };
  const Route routes[] = {
      {"an add",
       {"stn.bin", "/vga", "release", "/net", "BIG.BIN"},
       "Adding BIG.BIN ",
       [&](const testimg::ScratchDir& d) { d.write("BIG.BIN", slow); }},
      {"the ACPI merge",
       {"stn.bin", "/acpitbl"},
       "Adding ACPITBL.BIN ",
       [&](const testimg::ScratchDir& d) {
         d.write("ACPITBL.EXE", slow);
         d.write_text("DSDT.AML", "dsdt table");
       }},
  };
  for (const Route& route : routes) {
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
      SCOPED_TRACE(std::string(route.name) + ", signal " + std::to_string(sig));
      testimg::ScratchDir dir;
      dir.write("stn.bin", image_with_vga());
      route.inputs(dir);
      const Snapshot before = snapshot(dir.path());
      testimg::ScratchDir capture;
      const pid_t pid = start_optmix(dir.path(), route.args, capture.file("run"));
      // Polled until packing has begun (or the run ended without getting there).
      EXPECT_TRUE(wait_for_text(pid, capture.file("run.out"), route.adding, false)) << "packing never began";
      EXPECT_TRUE(dir.exists("TEMP01"));
      ::kill(pid, sig);
      const Outcome o = finish(pid, capture.file("run"));
      EXPECT_EQ(o.status, 1000 + sig) << o.out;
      EXPECT_EQ(snapshot(dir.path()), before);
    }
  }

  // Ignored when the run started: the run goes on to its normal end.
  {
    testimg::ScratchDir dir;
    dir.write("stn.bin", image_with_vga());
    dir.write("BIG.BIN", slow);
    Launch nohup;
    nohup.ignored = {SIGHUP};
    testimg::ScratchDir capture;
    const pid_t pid =
        start_optmix(dir.path(), {"stn.bin", "/vga", "release", "/net", "BIG.BIN"}, capture.file("run"), nohup);
    EXPECT_TRUE(wait_for_text(pid, capture.file("run.out"), "Adding BIG.BIN ", false)) << "packing never began";
    ::kill(pid, SIGHUP);
    const Outcome o = finish(pid, capture.file("run"));
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out.substr(o.out.size() - 32), "No enough space for adding ROM.\n");
    EXPECT_NE(dir.read("stn.bin"), image_with_vga());  // the release was written back
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"BIG.BIN", "bios.rom", "stn.bin"}));
  }

  // At random moments of a whole run: the image is the old or the new one, nothing
  // temporary is left, and "bios.rom" is there only as the finished packed module.
  const std::vector<std::string> args = {"stn.bin", "/vga", "release", "/net", "VGA.BIN"};
  const Reference ref(args);
  ASSERT_EQ(ref.outcome.status, 0);
  const Bytes old_image = image_with_vga();
  const Bytes new_image = ref.dir.read("stn.bin");
  const Bytes packed = ref.dir.read("bios.rom");
  // One whole run's time, to spread the signals over.
  testimg::ScratchDir timing;
  timing.write("stn.bin", old_image);
  timing.write("VGA.BIN", VGA_ROM);
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(run_bounded(timing.path(), args).status, 0);
  const long whole_us = static_cast<long>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count());
  std::mt19937 random(2024);
  std::uniform_int_distribution<long> delay(0, whole_us + 500);
  int ended_by_signal = 0;
  for (int i = 0; i < 90; ++i) {
    const int sig = (i % 3 == 0) ? SIGINT : (i % 3 == 1) ? SIGTERM : SIGHUP;
    testimg::ScratchDir dir;
    dir.write("stn.bin", old_image);
    dir.write("VGA.BIN", VGA_ROM);
    testimg::ScratchDir capture;
    const pid_t pid = start_optmix(dir.path(), args, capture.file("run"));
    ::usleep(static_cast<useconds_t>(delay(random)));
    ::kill(pid, sig);
    const Outcome o = finish(pid, capture.file("run"));
    SCOPED_TRACE("round " + std::to_string(i) + ", exit " + std::to_string(o.status));
    ASSERT_TRUE(o.status == 0 || o.status == 1000 + sig);
    ended_by_signal += o.status != 0;
    const Bytes now = dir.read("stn.bin");
    ASSERT_TRUE(now == old_image || now == new_image) << "a mixed image";
    for (const std::string& name : dir.entries())
      EXPECT_TRUE(name == "stn.bin" || name == "VGA.BIN" || name == "bios.rom") << name << " left behind";
    if (dir.exists("bios.rom")) {
      EXPECT_EQ(dir.read("bios.rom"), packed);
    }
    if (now == new_image) {
      EXPECT_TRUE(dir.exists("bios.rom"));
    }
  }
  EXPECT_GT(ended_by_signal, 0);
  RecordProperty("ended_by_signal", ended_by_signal);
}

// Out of memory (an address-space limit, `ulimit -v`) at any size: a run that starts ends
// normally or with "Out of memory." and exit 1, the image as it was and nothing temporary
// left; what a limit too small lets no program start leaves everything as it was.
TEST(FileSafety, RunningOutOfMemoryLeavesTheImage) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer reserves terabytes of address space: no limit can be set";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  GTEST_SKIP() << "AddressSanitizer reserves terabytes of address space: no limit can be set";
#endif
#endif
  struct Line {
    std::vector<std::string> args;
    bool loading_fails_seen;  // some limit must make loading the 1 MiB image fail
  };
  const Line lines[] = {
      {{"stn.bin", "/D"}, true},
      {{"stn.bin", "/vga", "extract", "out.bin", "/net", "VGA.BIN"}, false},
      {{"stn.bin", "/acpitbl"}, false},
  };
  auto inputs = [](const testimg::ScratchDir& d) {
    d.write("stn.bin", image_with_vga());
    d.write("VGA.BIN", VGA_ROM);
    d.write("ACPITBL.EXE", executable());
    d.write_text("DSDT.AML", "dsdt table");
  };
  for (const Line& line : lines) {
    SCOPED_TRACE(line.args[1]);
    testimg::ScratchDir clean;
    inputs(clean);
    const testimg::RunResult ref = testimg::run_program(OPTMIX_BINARY, clean, line.args);
    ASSERT_EQ(ref.status, 0);
    const Snapshot done = snapshot(clean.path());
    bool started = false;
    bool out_of_memory = false;
    bool load_failed = false;
    for (unsigned kb = 1024; kb <= 64 * 1024; kb += 256) {
      SCOPED_TRACE("ulimit -v " + std::to_string(kb));
      testimg::ScratchDir dir;
      inputs(dir);
      const Snapshot start = snapshot(dir.path());
      std::vector<std::string> args = {"-c", "ulimit -v " + std::to_string(kb) + " && exec \"$0\" \"$@\"",
                                       OPTMIX_BINARY};
      args.insert(args.end(), line.args.begin(), line.args.end());
      const testimg::RunResult r = testimg::run_program("/bin/sh", dir, args);
      const Snapshot now = snapshot(dir.path());
      if (r.status == 0) {
        EXPECT_EQ(r.out, ref.out);
        for (const auto& [name, entry] : done) EXPECT_EQ(now.at(name).content, entry.content) << name;
        EXPECT_EQ(now.size(), done.size());
        started = true;
        break;  // every larger limit lets the run end normally too
      }
      if (!started && r.out.empty() && now == start) continue;  // the program could not start
      started = true;
      const std::string end = "Out of memory.\n";
      ASSERT_EQ(r.status, 1) << r.out << r.err;
      ASSERT_GE(r.out.size(), end.size()) << r.out;
      EXPECT_EQ(r.out.substr(r.out.size() - end.size()), end);
      out_of_memory = true;
      load_failed = load_failed || r.out == end;
      EXPECT_EQ(now.at("stn.bin"), start.at("stn.bin"));
      // Only results of pairs that ended well stay, as a normal end leaves them.
      for (const auto& [name, entry] : now) {
        const auto it = done.find(name);
        ASSERT_TRUE(it != done.end()) << name << " left behind";
        if (name != "stn.bin") {
          EXPECT_EQ(entry.content, it->second.content) << name;
        }
      }
    }
    EXPECT_TRUE(started);
    EXPECT_TRUE(out_of_memory) << "no limit made the run run out of memory";
    if (line.loading_fails_seen) {
      EXPECT_TRUE(load_failed) << "no limit made loading the image fail";
    }
  }
}

#endif
