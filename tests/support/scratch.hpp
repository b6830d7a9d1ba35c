// Scratch directories and runs of the built optmix binary, for tests that touch files.
// The tool's working files have fixed names in the current directory, so every test that
// runs it (in process or as a subprocess) gets a fresh directory of its own.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/child_process.hpp"
#include "tests/support/skip.hpp"
#include "tools/support/image_builder.hpp"

namespace testimg {

// A fresh temporary directory, removed with its content at destruction.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  void write(const std::string& name, const Bytes& data) const;
  void write_text(const std::string& name, const std::string& text) const;
  Bytes read(const std::string& name) const;  // throws when missing
  bool exists(const std::string& name) const;
  std::vector<std::string> entries() const;  // names, sorted

 private:
  std::string path_;
  bool owned_ = true;  // false in a death test's process on Windows: the directory is the parent's
};

// Makes `dir` the current directory for the guard's lifetime (in-process tests).
class CurrentDirGuard {
 public:
  explicit CurrentDirGuard(const std::string& dir);
  ~CurrentDirGuard();
  CurrentDirGuard(const CurrentDirGuard&) = delete;
  CurrentDirGuard& operator=(const CurrentDirGuard&) = delete;

 private:
  std::string previous_;
};

// Runs the built optmix binary with `args` (argv[1..]) in `dir`.  Adds a test failure
// when a run that ends with a non-zero status changed the image file (args[0]), or when
// "TEMP01" is left in `dir`.
RunResult run_optmix(const ScratchDir& dir, const std::vector<std::string>& args);

// Runs `program` with `args` in `dir` (any executable path).
inline RunResult run_program(const std::string& program, const ScratchDir& dir, const std::vector<std::string>& args) {
  return run_program(program, dir.path(), args);
}

// Reads a whole file; empty when missing.
Bytes read_file(const std::string& path);

// True when every directory above `path` and `path` itself may be passed through by any
// user (POSIX: the execute bit for others on each); always true on Windows.
bool reachable_by_others(const std::string& path);

// For tests that run the tool as another user: a copy of the built optmix binary that any
// user can run, made once per test program in a scratch directory of mode 0755 under a
// temporary directory that others can reach (the build tree may lie where they cannot,
// under a private home directory say), and removed when the program ends.  Empty, with
// the reason in `why`, where no such copy can be made.
std::string binary_for_other_users(std::string& why);

// A scratch directory that other users can reach (see above), or nullptr with the reason
// in `why`.  It is made with mode 0755.
std::unique_ptr<ScratchDir> scratch_for_other_users(std::string& why);

// An anonymous temporary file opened for update (std::tmpfile), tried again when the C
// library fails to make one (on Windows it picks names that parallel test processes
// can both want); ends the test program when it still cannot.
std::FILE* temp_stream();

}  // namespace testimg
