// Temporary directories and subprocess runs with captured output: fork/exec, or
// CreateProcessW on Windows (where output lines end in CR LF, read here as LF).
#include "tests/support/scratch.hpp"

#include <gtest/gtest.h>

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

#include "image/format/platform.hpp"

namespace fs = std::filesystem;

namespace testimg {

#if defined(_WIN32)
namespace {

// A death test on Windows runs its statement in a new process that runs the test again
// from its start.  The scratch directories made there are the parent's, passed in the
// environment by their order within the test, so that the files the statement writes are
// there for the parent to check, as they are after a fork.
std::string scratch_slot() {
  static std::string test;
  static int next = 0;
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string name = info ? std::string(info->test_suite_name()) + "." + info->name() : std::string();
  if (name != test) {
    test = name;
    next = 0;
  }
  return "OPTMIX_SCRATCH_" + std::to_string(next++);
}

bool in_death_test_process() { return !GTEST_FLAG_GET(internal_run_death_test).empty(); }

}  // namespace
#endif

ScratchDir::ScratchDir() {
#if defined(_WIN32)
  const std::string slot = scratch_slot();
  if (in_death_test_process()) {
    platform::share_parent_locks();
    if (const char* parent = std::getenv(slot.c_str())) {
      path_ = parent;
      owned_ = false;
      return;
    }
  }
  static unsigned counter = 0;
  for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
    char name[64];
    std::snprintf(name, sizeof name, "optmix-test-%lx-%x", static_cast<unsigned long>(::GetCurrentProcessId()), static_cast<unsigned>(++counter * 2654435761u ^ ::GetTickCount()));
    const fs::path candidate = fs::temp_directory_path() / name;
    std::error_code ec;
    if (fs::create_directory(candidate, ec)) path_ = candidate.string();
  }
  if (path_.empty()) throw std::runtime_error("cannot create a temporary directory");
  ::_putenv_s(slot.c_str(), path_.c_str());
#else
  std::string tmpl = (fs::temp_directory_path() / "optmix-test-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
#endif
}

ScratchDir::~ScratchDir() {
  if (!owned_) return;
  std::error_code ec;
  // Restore permissions a test may have taken away, then remove everything.
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
    fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

void ScratchDir::write(const std::string& name, const Bytes& data) const {
  std::ofstream out(file(name), std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  if (!out) throw std::runtime_error("cannot write " + name);
}

void ScratchDir::write_text(const std::string& name, const std::string& text) const {
  write(name, Bytes(text.begin(), text.end()));
}

Bytes read_file(const std::string& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return {};
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Bytes ScratchDir::read(const std::string& name) const {
  if (!exists(name)) throw std::runtime_error("missing file " + name);
  return read_file(file(name));
}

bool ScratchDir::exists(const std::string& name) const {
  std::error_code ec;
  return fs::exists(fs::symlink_status(file(name), ec));
}

std::vector<std::string> ScratchDir::entries() const {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(path_)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

CurrentDirGuard::CurrentDirGuard(const std::string& dir) : previous_(fs::current_path().string()) {
  fs::current_path(dir);
}

CurrentDirGuard::~CurrentDirGuard() {
  std::error_code ec;
  fs::current_path(previous_, ec);
}

static std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

#if defined(_WIN32)

namespace {

std::wstring wide(const std::string& utf8) {
  if (utf8.empty()) return {};
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

// One argument quoted as the C runtime's command-line parser reads it back.
std::wstring quoted(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    out.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
    backslashes = 0;
    out.push_back(c);
  }
  out.append(2 * backslashes, L'\\');
  return out + L"\"";
}

HANDLE inheritable_output(const std::string& path) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  return ::CreateFileW(wide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                       CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Output written in text mode: CR LF read as LF.
std::string lf_lines(std::string text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i)
    if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) out.push_back(text[i]);
  return out;
}

}  // namespace

std::string native_path(const std::string& path) {
  // A path of the build system when the tests run under Wine: "/x/y" is "Z:\x\y" there.
  if (path.empty() || path[0] != '/') return path;
  std::string out = "Z:" + path;
  for (char& c : out)
    if (c == '/') c = '\\';
  return out;
}

#else

std::string native_path(const std::string& path) { return path; }

#endif

RunResult run_program(const std::string& program, const ScratchDir& dir,
                      const std::vector<std::string>& args) {
  ScratchDir capture;
  const std::string out_path = capture.file("stdout"), err_path = capture.file("stderr");
#if defined(_WIN32)
  const std::wstring exe = wide(native_path(program));
  std::wstring command = quoted(exe);
  for (const std::string& a : args) command += L" " + quoted(wide(a));
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE in = ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);
  HANDLE out = inheritable_output(out_path), err = inheritable_output(err_path);
  STARTUPINFOW start{};
  start.cb = sizeof start;
  start.dwFlags = STARTF_USESTDHANDLES;
  start.hStdInput = in;
  start.hStdOutput = out;
  start.hStdError = err;
  PROCESS_INFORMATION child{};
  const BOOL started = ::CreateProcessW(exe.c_str(), command.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                        wide(dir.path()).c_str(), &start, &child);
  ::CloseHandle(in);
  ::CloseHandle(out);
  ::CloseHandle(err);
  if (!started) throw std::runtime_error("cannot start " + program);
  ::WaitForSingleObject(child.hProcess, INFINITE);
  DWORD code = 0;
  ::GetExitCodeProcess(child.hProcess, &code);
  ::CloseHandle(child.hProcess);
  ::CloseHandle(child.hThread);
  RunResult r;
  // An exit status, or 1000 + the low bits of an exception code for an abnormal end.
  r.status = code <= 255 ? static_cast<int>(code) : 1000 + static_cast<int>(code & 0xFFFF);
  r.out = lf_lines(slurp(out_path));
  r.err = lf_lines(slurp(err_path));
  return r;
#else
  std::vector<std::string> argv_store;
  argv_store.push_back(program);
  argv_store.insert(argv_store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out < 0 || err < 0 || ::chdir(dir.path().c_str()) != 0) ::_exit(127);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  RunResult r;
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
  r.out = slurp(out_path);
  r.err = slurp(err_path);
  return r;
#endif
}

RunResult run_optmix(const ScratchDir& dir, const std::vector<std::string>& args) {
  // Every run is also checked for the tool's promise about the image: a run that does
  // not reach its normal end leaves the image file byte for byte as it was, and no run
  // leaves packing's temporary file behind.
  const bool has_image = !args.empty() && !args[0].empty() && dir.exists(args[0]);
  const Bytes before = has_image ? read_file(dir.file(args[0])) : Bytes{};
  RunResult r = run_program(OPTMIX_BINARY, dir, args);
  if (has_image && r.status != 0 && read_file(dir.file(args[0])) != before)
    ADD_FAILURE() << "exit status " << r.status << " but the image file " << args[0] << " changed";
  if (dir.exists("TEMP01")) ADD_FAILURE() << "TEMP01 left behind (exit status " << r.status << ")";
  return r;
}

}  // namespace testimg
