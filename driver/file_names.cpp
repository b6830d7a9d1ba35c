// Resolution of typed input names on a file system that tells letter case apart, so
// that "VGA.BIN" typed for a file stored as "vga.bin" names that file, and opening
// inputs only when they are regular files.
#include "driver/file_names.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <vector>

#include "driver/ascii_case.hpp"

namespace fs = std::filesystem;

namespace {

// Names are UTF-8 on every system (on Windows a plain std::string would be read in the
// ANSI code page).
fs::path path_of(const std::string& utf8) { return fs::path(std::u8string(utf8.begin(), utf8.end())); }

std::string name_of(const fs::path& path) {
  const std::u8string utf8 = path.filename().u8string();
  return std::string(utf8.begin(), utf8.end());
}

}  // namespace

std::string resolve_input_name(const std::string& typed) {
  std::error_code ec;
  if (typed.empty() || fs::exists(fs::symlink_status(path_of(typed), ec))) return typed;

  const std::string::size_type slash = typed.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : typed.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? typed : typed.substr(slash + 1);
  if (base.empty()) return typed;

  std::vector<std::string> candidates;
  for (auto it = fs::directory_iterator(path_of(dir), ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = name_of(it->path());
    if (equal_ignoring_ascii_case(name, base)) candidates.push_back(std::move(name));
  }
  if (candidates.empty()) return typed;
  std::sort(candidates.begin(), candidates.end());
  return slash == std::string::npos ? candidates.front() : dir + candidates.front();
}
