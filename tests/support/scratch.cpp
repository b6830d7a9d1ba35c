// Temporary directories and checked runs of the built binary.
#include "tests/support/scratch.hpp"

#include <gtest/gtest.h>

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

#include "base/platform.hpp"

namespace fs = std::filesystem;

namespace testimg {

#if defined(_WIN32)
namespace {

// A death test on Windows runs its statement in a new process that runs the test again
// from its start.  The scratch directories made there are the parent's, passed in the
// environment by their order within the test, so that the files the statement writes are
// there for the parent to check, as they are after a fork; and the parent's locks count
// as held, as a forked child shares them.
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
    std::snprintf(name, sizeof name, "optmix-test-%lx-%x", static_cast<unsigned long>(::GetCurrentProcessId()),
                  static_cast<unsigned>(++counter * 2654435761u ^ ::GetTickCount()));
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
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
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
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return {};
  Bytes data(static_cast<std::size_t>(in.tellg()));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(data.size()));
  return data;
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

bool reachable_by_others(const std::string& path) {
#if defined(_WIN32)
  (void)path;
  return true;
#else
  std::error_code ec;
  fs::path at = fs::absolute(path, ec);
  if (ec) return false;
  for (;;) {
    const fs::file_status st = fs::status(at, ec);
    if (ec || (st.permissions() & fs::perms::others_exec) == fs::perms::none) return false;
    if (at == at.root_path() || at.parent_path() == at) return true;
    at = at.parent_path();
  }
#endif
}

namespace {

#if !defined(_WIN32)
// A temporary directory that others can reach: the system's own, else the usual ones.
std::string reachable_temp_directory() {
  std::error_code ec;
  for (const fs::path& candidate : {fs::temp_directory_path(ec), fs::path("/tmp"), fs::path("/var/tmp")})
    if (!candidate.empty() && fs::is_directory(candidate, ec) && reachable_by_others(candidate.string()))
      return candidate.string();
  return {};
}
#endif

// The copy of the binary, removed with the test program's static objects.
struct BinaryCopy {
  std::string dir;
  std::string path;
  std::string why;
  BinaryCopy() {
#if defined(_WIN32)
    path = OPTMIX_BINARY;
#else
    const std::string top = reachable_temp_directory();
    if (top.empty()) {
      why = "no temporary directory that other users can reach";
      return;
    }
    std::string pattern = top + "/optmix-bin-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      why = "cannot make a directory in " + top;
      return;
    }
    dir = pattern;
    std::error_code ec;
    fs::permissions(dir, fs::perms(0755), ec);
    const std::string copy = dir + "/optmix";
    if (!fs::copy_file(OPTMIX_BINARY, copy, ec) || ec) {
      why = "cannot copy " + std::string(OPTMIX_BINARY) + ": " + ec.message();
      return;
    }
    fs::permissions(copy, fs::perms(0755), ec);
    path = copy;
#endif
  }
  ~BinaryCopy() {
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
};

}  // namespace

std::string binary_for_other_users(std::string& why) {
  static const BinaryCopy copy;
  why = copy.why;
  return copy.path;
}

std::unique_ptr<ScratchDir> scratch_for_other_users(std::string& why) {
  auto dir = std::make_unique<ScratchDir>();
#if !defined(_WIN32)
  std::error_code ec;
  fs::permissions(dir->path(), fs::perms(0755), ec);
#endif
  if (!reachable_by_others(dir->path())) {
    why = "the temporary directory " + fs::path(dir->path()).parent_path().string() +
          " is not reachable by other users (TMPDIR)";
    return nullptr;
  }
  return dir;
}

std::FILE* temp_stream() {
  for (int attempt = 0; attempt < 100; ++attempt)
    if (std::FILE* f = std::tmpfile()) return f;
  std::fprintf(stderr, "no temporary file could be made\n");
  std::abort();
}

}  // namespace testimg
