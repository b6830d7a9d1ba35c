// The shared fuzz-target support: the throwing end-of-run handler, the private working
// directory and the per-input reset of every subsystem.
#include "fuzz/harness.hpp"

#include <fcntl.h>
#if defined(_WIN32)
#include <io.h>
#include <process.h>
#else
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include "driver/reset.hpp"
#include "image/format/fatal.hpp"
#include "image/format/module.hpp"
#include "image/pack.hpp"
#include "image/window.hpp"
#include "lzh/lzh.hpp"
#include "report/listing.hpp"
#include "tools/support/open_files.hpp"

namespace fs = std::filesystem;

namespace fuzzing {

namespace {

struct Place {
  bool ready = false;
  std::string work_dir;   // the private working directory
  fs::path home;          // the directory the process started in
};
Place place;

[[noreturn]] void throw_run_ended(int status) { throw RunEnded{status}; }

void remove_work_dir() {
  std::error_code ec;
  if (!place.work_dir.empty()) fs::remove_all(place.work_dir, ec);
}

void prepare_once() {
  if (place.ready) return;
  set_end_run_handler(throw_run_ended);
#if defined(_WIN32)
  const fs::path dir = fs::temp_directory_path() / ("optmix-fuzz-" + std::to_string(::_getpid()));
  std::error_code made;
  fs::remove_all(dir, made);
  if (!fs::create_directory(dir, made)) broken("cannot create the working directory");
  place.work_dir = dir.string();
#else
  std::string pattern = (fs::temp_directory_path() / "optmix-fuzz-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) broken("cannot create the working directory");
  place.work_dir = pattern;
#endif
  std::error_code ec;
  place.home = fs::current_path(ec);
  if (ec) broken("cannot find the current directory");
  std::atexit(remove_work_dir);
  place.ready = true;
}

// Open file descriptors of the process.
int open_descriptors() { return testimg::open_file_count(); }

void empty_work_dir() {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(place.work_dir, ec)) {
    std::error_code ignored;
    fs::remove_all(entry.path(), ignored);
  }
}

}  // namespace

InputScope::InputScope() {
  prepare_once();
  reset_all_state();
  descriptors_ = open_descriptors();
  empty_work_dir();
  std::error_code ec;
  fs::current_path(place.work_dir, ec);
  if (ec) broken("cannot enter the working directory");
}

InputScope::~InputScope() {
  std::fflush(stdout);
  reset_all_state();
  empty_work_dir();
  std::error_code ec;
  fs::current_path(place.home, ec);
  if (ec) broken("cannot leave the working directory");
  if (open_descriptors() != descriptors_) broken("a file was left open");
}

void broken(const std::string& what) {
  std::fflush(stdout);
  std::fprintf(stderr, "fuzz invariant broken: %s\n", what.c_str());
  std::abort();
}

void write_file(const std::string& name, const Bytes& data) {
  std::ofstream out(name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  if (!out) broken("cannot write " + name);
}

Bytes read_file(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  if (!in) return {};
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool file_exists(const std::string& name) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(name, ec));
}

std::vector<std::string> directory_entries() {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(".", ec)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

int capture_output(std::FILE* stream, const std::string& name) {
  std::fflush(stdout);
  std::fflush(stderr);
  const int fd = ::fileno(stream);
  const int saved = ::dup(fd);
#if defined(_WIN32)
  // Binary, as on POSIX: the captured text has the tool's own line ends.
  const int file = ::_open(name.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY | _O_NOINHERIT, 0600);
#else
  const int file = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
#endif
  if (saved < 0 || file < 0 || ::dup2(file, fd) < 0) broken("cannot capture output into " + name);
  ::close(file);
#if defined(_WIN32)
  ::_setmode(fd, _O_BINARY);
#endif
  return saved;
}

void restore_output(std::FILE* stream, int saved) {
  std::fflush(stdout);
  std::fflush(stderr);
  const int fd = ::fileno(stream);
  if (::dup2(saved, fd) < 0) broken("cannot restore an output");
#if defined(_WIN32)
  ::_setmode(fd, _O_TEXT);
#endif
  ::close(saved);
}

bool listing_totals_add_up(const Bytes& listing) {
  const std::string text(listing.begin(), listing.end());
  const std::string space_label = "  Total compress code space  = ";
  const std::string used_label = "  Total compressed code size = ";
  const std::string left_label = "  Remain compress code space = ";
  // The hexadecimal figure after the label.
  auto figure = [](const std::string& line, const std::string& label) {
    return static_cast<std::uint32_t>(std::stoul(line.substr(label.size()), nullptr, 16));
  };
  std::uint32_t space = 0;
  std::uint32_t used = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    if (line.rfind(space_label, 0) == 0) space = figure(line, space_label);
    if (line.rfind(used_label, 0) == 0) used = figure(line, used_label);
    if (line.rfind(left_label, 0) == 0 && (used > space || figure(line, left_label) != space - used))
      return false;
  }
  return true;
}

bool list_into(const std::string& name) {
  const int saved_stdout = capture_output(stdout, name);
  bool ended = false;
  try {
    list_combined_modules();
  } catch (const RunEnded& e) {
    if (e.status != 1) broken("listing ended the run with " + std::to_string(e.status));
    ended = true;
  }
  restore_output(stdout, saved_stdout);
  if (!listing_totals_add_up(read_file(name))) broken("a region lists more than its space");
  return ended;
}

}  // namespace fuzzing
