// Resolution of typed input names on a file system that tells letter case apart.
#include "cli/file_names.hpp"

#include <algorithm>
#include <vector>

#include "base/platform.hpp"
#include "optmix/items.hpp"

namespace optmix::cli {

std::string resolve_input_name(const std::string& typed) {
  platform::FileInfo info;
  // An empty name, or one the platform layer finds information for, is returned as typed without
  // listing any directory.
  if (typed.empty() || platform::info_of_path(typed, false, info)) return typed;

  const std::string::size_type slash = typed.rfind('/');
  // The directory keeps its trailing slash so that dir + entry is a path again: "roms/VGA.BIN"
  // gives "roms/" and "VGA.BIN". A name ending in "/" leaves an empty base and is returned as
  // typed.
  const std::string dir = slash == std::string::npos ? "." : typed.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? typed : typed.substr(slash + 1);
  if (base.empty()) return typed;

  std::vector<std::string> candidates;
  for (std::string& name : platform::directory_entries(dir))
    if (equal_ignoring_ascii_case(name, base)) candidates.push_back(std::move(name));
  if (candidates.empty()) return typed;
  // Sorting makes the choice fixed when several entries match: for "vga.bin" and "Vga.bin", byte
  // order picks "Vga.bin".
  std::sort(candidates.begin(), candidates.end());
  return slash == std::string::npos ? candidates.front() : dir + candidates.front();
}

}  // namespace optmix::cli
