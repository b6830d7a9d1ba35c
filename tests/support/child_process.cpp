// Child processes with fork/exec and waitpid; output captured through files.  A port to
// a system without fork starts the program with its own call, and runs a function in a
// child by starting this test program again limited to the current test (as the death
// tests of GoogleTest do there).
#include "tests/support/child_process.hpp"

#if !defined(_WIN32)

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

namespace fs = std::filesystem;

namespace testimg {

namespace {

// Where a child's standard output and error go: two files in a private directory.
struct Capture {
  Capture() {
    std::string pattern = (fs::temp_directory_path() / "optmix-child-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir = pattern;
  }
  ~Capture() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  std::string out() const { return dir + "/stdout"; }
  std::string err() const { return dir + "/stderr"; }
  std::string dir;
};

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// In the child: standard output and error to the named files (or thrown away).
void redirect(const char* out_path, const char* err_path) {
  const int out = ::open(out_path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const int err = ::open(err_path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (out < 0 || err < 0) ::_exit(127);
  ::dup2(out, STDOUT_FILENO);
  ::dup2(err, STDERR_FILENO);
  ::close(out);
  ::close(err);
}

constexpr std::uint64_t no_limit = ~std::uint64_t{0};

// Starts `program` in `dir`; the child's output goes to the two files.
pid_t start(const std::string& program, const std::string& dir, const std::vector<std::string>& args,
            const char* out_path, const char* err_path, std::uint64_t file_size_limit = no_limit,
            const std::vector<int>& closed = {}) {
  std::vector<std::string> argv_store{program};
  argv_store.insert(argv_store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    redirect(out_path, err_path);
    if (::chdir(dir.c_str()) != 0) ::_exit(127);
    if (file_size_limit != no_limit) {
      const rlimit limit{static_cast<rlim_t>(file_size_limit), static_cast<rlim_t>(file_size_limit)};
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(127);
    }
    for (const int fd : closed) ::close(fd);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  return pid;
}

int wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
}

}  // namespace

RunResult run_program(const std::string& program, const std::string& dir, const std::vector<std::string>& args) {
  return run_program_with_file_size_limit(program, dir, args, no_limit);
}

RunResult run_program_with_file_size_limit(const std::string& program, const std::string& dir,
                                           const std::vector<std::string>& args, std::uint64_t bytes) {
  const Capture capture;
  RunResult r;
  r.status = wait_for(start(program, dir, args, capture.out().c_str(), capture.err().c_str(), bytes));
  r.out = slurp(capture.out());
  r.err = slurp(capture.err());
  return r;
}

RunResult run_program_with_closed(const std::string& program, const std::string& dir,
                                  const std::vector<std::string>& args, const std::vector<int>& closed) {
  const Capture capture;
  RunResult r;
  r.status = wait_for(start(program, dir, args, capture.out().c_str(), capture.err().c_str(), no_limit, closed));
  r.out = slurp(capture.out());
  r.err = slurp(capture.err());
  return r;
}

RunResult run_in_child(const std::function<void()>& body) {
  const Capture capture;
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    redirect(capture.out().c_str(), capture.err().c_str());
    body();
    std::fflush(nullptr);
    ::_exit(0);
  }
  RunResult r;
  r.status = wait_for(pid);
  r.out = slurp(capture.out());
  r.err = slurp(capture.err());
  return r;
}

ChildProcess::ChildProcess(const std::string& program, const std::string& dir, const std::vector<std::string>& args)
    : id_(start(program, dir, args, "/dev/null", "/dev/null")) {}

ChildProcess::~ChildProcess() {
  if (status_ < 0) {
    kill();
    wait();
  }
}

void ChildProcess::kill() {
  if (status_ < 0) ::kill(static_cast<pid_t>(id_), SIGKILL);
}

int ChildProcess::wait() {
  if (status_ < 0) status_ = wait_for(static_cast<pid_t>(id_));
  return status_;
}

}  // namespace testimg

#endif
