// Child processes on Windows: CreateProcessW with the output captured through files
// (lines the child writes in text mode end in CR LF and are read back as LF), and
// TerminateProcess for a kill.  There is no fork: a function cannot run in a copy of this
// process, and no file-size limit can be set, so the tests that need either are skipped
// there and these two calls only say so.
#include "tests/support/child_process.hpp"

#if defined(_WIN32)

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

namespace fs = std::filesystem;

namespace testimg {

namespace {

std::wstring wide(const std::string& utf8) {
  if (utf8.empty()) return {};
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

// A path of the build system when the tests run under Wine: "/x/y" is "Z:\x\y" there.
std::string native_path(const std::string& path) {
  if (path.empty() || path[0] != '/') return path;
  std::string out = "Z:" + path;
  for (char& c : out)
    if (c == '/') c = '\\';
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

HANDLE inheritable(const std::wstring& path, DWORD access, DWORD disposition) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  return ::CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, disposition,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Where a child's standard output and error go: two files in a private directory.
struct Capture {
  Capture() {
    static unsigned counter = 0;
    for (int attempt = 0; attempt < 100 && dir.empty(); ++attempt) {
      char name[64];
      std::snprintf(name, sizeof name, "optmix-child-%lx-%x", static_cast<unsigned long>(::GetCurrentProcessId()),
                    static_cast<unsigned>(++counter * 2654435761u ^ ::GetTickCount()));
      std::error_code ec;
      const fs::path candidate = fs::temp_directory_path() / name;
      if (fs::create_directory(candidate, ec)) dir = candidate.string();
    }
    if (dir.empty()) throw std::runtime_error("cannot create a capture directory");
  }
  ~Capture() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  std::string out() const { return dir + "\\stdout"; }
  std::string err() const { return dir + "\\stderr"; }
  std::string dir;
};

// Text written in text mode: CR LF read as LF.
std::string slurp_lines(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i)
    if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) out.push_back(text[i]);
  return out;
}

// Starts `program` in `dir` with its output to the two files (or to NUL); the standard
// handles numbered in `closed` (0, 1, 2) are not given at all.
PROCESS_INFORMATION start(const std::string& program, const std::string& dir, const std::vector<std::string>& args,
                          const std::wstring& out_path, const std::wstring& err_path,
                          const std::vector<int>& closed = {}) {
  const std::wstring exe = wide(native_path(program));
  std::wstring command = quoted(exe);
  for (const std::string& a : args) command += L" " + quoted(wide(a));
  HANDLE in = inheritable(L"NUL", GENERIC_READ, OPEN_EXISTING);
  HANDLE out = inheritable(out_path, GENERIC_WRITE, CREATE_ALWAYS);
  HANDLE err = inheritable(err_path, GENERIC_WRITE, CREATE_ALWAYS);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  auto given = [&](int number, HANDLE h) {
    for (const int c : closed)
      if (c == number) return static_cast<HANDLE>(nullptr);
    return h;
  };
  startup.hStdInput = given(0, in);
  startup.hStdOutput = given(1, out);
  startup.hStdError = given(2, err);
  PROCESS_INFORMATION child{};
  std::fflush(nullptr);
  // Wine now and then fails to start a program while others are being killed and
  // started around it; a few more tries get it going.
  BOOL started = FALSE;
  DWORD error = 0;
  for (int attempt = 0; attempt < 5 && !started; ++attempt) {
    if (attempt > 0) ::Sleep(50);
    started = ::CreateProcessW(exe.c_str(), command.data(), nullptr, nullptr, TRUE, 0, nullptr,
                               wide(native_path(dir)).c_str(), &startup, &child);
    if (!started) error = ::GetLastError();
  }
  ::CloseHandle(in);
  ::CloseHandle(out);
  ::CloseHandle(err);
  if (!started) throw std::runtime_error("cannot start " + program + " (error " + std::to_string(error) + ")");
  ::CloseHandle(child.hThread);
  return child;
}

int wait_for(HANDLE process) {
  ::WaitForSingleObject(process, INFINITE);
  DWORD code = 0;
  ::GetExitCodeProcess(process, &code);
  ::CloseHandle(process);
  // An exit status, or 1000 + the low bits of an exception code for an abnormal end.
  return code <= 255 ? static_cast<int>(code) : 1000 + static_cast<int>(code & 0xFFFF);
}

}  // namespace

RunResult run_program(const std::string& program, const std::string& dir, const std::vector<std::string>& args) {
  const Capture capture;
  RunResult r;
  r.status = wait_for(start(program, dir, args, wide(capture.out()), wide(capture.err())).hProcess);
  r.out = slurp_lines(capture.out());
  r.err = slurp_lines(capture.err());
  return r;
}

RunResult run_program_with_closed(const std::string& program, const std::string& dir,
                                  const std::vector<std::string>& args, const std::vector<int>& closed) {
  const Capture capture;
  RunResult r;
  r.status = wait_for(start(program, dir, args, wide(capture.out()), wide(capture.err()), closed).hProcess);
  r.out = slurp_lines(capture.out());
  r.err = slurp_lines(capture.err());
  return r;
}

RunResult run_program_with_file_size_limit(const std::string&, const std::string&, const std::vector<std::string>&,
                                           std::uint64_t) {
  throw std::logic_error("Windows has no file-size limit: skip the test there");
}

RunResult run_in_child(const std::function<void()>&) {
  throw std::logic_error("Windows has no fork: skip the test there");
}

ChildProcess::ChildProcess(const std::string& program, const std::string& dir, const std::vector<std::string>& args)
    : id_(reinterpret_cast<std::intptr_t>(start(program, dir, args, L"NUL", L"NUL").hProcess)) {}

ChildProcess::~ChildProcess() {
  if (status_ < 0) {
    kill();
    wait();
  }
}

void ChildProcess::kill() {
  if (status_ < 0) ::TerminateProcess(reinterpret_cast<HANDLE>(id_), 1);
}

int ChildProcess::wait() {
  if (status_ < 0) status_ = wait_for(reinterpret_cast<HANDLE>(id_));
  return status_;
}

}  // namespace testimg

#endif
