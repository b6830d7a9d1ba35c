// The user's files are never harmed, tried as an adversary would with the real binary:
// images and inputs named like working files, links and pipes planted under working-file
// names, stale working files that cannot be replaced, devices, directories and odd
// names, other file systems, other users, and simultaneous runs.  Every run is bounded
// by a timeout in the harness (a run that hangs is killed and counted as a failure).
// Where a case needs root (another user, a sticky directory), it is skipped otherwise.
#include <gtest/gtest.h>

#if defined(_WIN32)
// The harness of these tests forks, gates runs with pipes, and uses FIFOs, symbolic links,
// file-size limits and other users.
TEST(FileSafety, NeedsPosix) {
  GTEST_SKIP() << "not on Windows: the harness forks and uses pipes, FIFOs, symbolic links and other users";
}
#else

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <random>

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
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// How a run is started besides its directory and arguments.
struct Launch {
  std::optional<uid_t> uid;   // run as this user (the test runs as root)
  const int* gate = nullptr;  // a pipe the child waits on before it runs, until the parent closes it
  std::vector<std::pair<std::string, std::string> > env;  // variables set for the run
  std::vector<int> closed;                                // standard descriptors closed when it starts
  std::string out_path;                                   // where standard output goes instead of the capture file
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
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    const int err = ::open((capture + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (out < 0 || err < 0 || binary.empty()) ::_exit(127);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::close(out);
    ::close(err);
    for (const auto& [name, value] : how.env) ::setenv(name.c_str(), value.c_str(), 1);
    if (how.uid && (::setgid(*how.uid) != 0 || ::setuid(*how.uid) != 0)) ::_exit(126);
    if (::chdir(cwd.c_str()) != 0) ::_exit(125);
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

void run_case(const Case& c) {
  SCOPED_TRACE(c.name);
  testimg::ScratchDir dir;
  dir.write("stn.bin", image_with_vga());
  dir.write("VGA.BIN", VGA_ROM);
  dir.write_text("victim", "the user's own file");
  c.prepare(dir);
  const Snapshot before = snapshot(dir.path());
  const Outcome o = run_bounded(dir.path(), c.args, c.how);
  EXPECT_NE(o.status, HUNG) << "the run hung";
  EXPECT_EQ(o.status, c.status);
  EXPECT_EQ(o.out, c.out);
  EXPECT_EQ(o.err, c.err);
  Snapshot after = snapshot(dir.path());
  Snapshot expected = before;
  for (const std::string& name : c.changes) {
    expected.erase(name);
    after.erase(name);
  }
  for (const auto& [name, entry] : expected) {
    const auto it = after.find(name);
    if (it == after.end())
      ADD_FAILURE() << name << " disappeared";
    else if (!(it->second == entry))
      ADD_FAILURE() << name << " changed";
  }
  for (const auto& [name, entry] : after)
    if (!expected.count(name)) ADD_FAILURE() << name << " was left behind";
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
       "",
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
      {"a pipe as the image", fifo("pipe.bin"), {"pipe.bin", "/D"}, 75, "pipe.bin Error.\n", "", {}},
      {"a device as the image", [](auto&) {}, {"/dev/null", "/D"}, 75, "/dev/null Error.\n", "", {}},
      {"a directory as the image",
       [](auto& d) { fs::create_directory(d.file("adir")); },
       {"adir", "/D"},
       75,
       "adir Error.\n",
       "",
       {}},
      {"a dangling link as the image",
       [](auto& d) { fs::create_symlink("gone", d.file("img.bin")); },
       {"img.bin", "/D"},
       75,
       "img.bin Error.\n",
       "",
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
    // Polled until the run says it waits (the harness alarm bounds a run that never does).
    while (slurp(capture.file("run.err")) != waiting) ::usleep(1000);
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

#endif
