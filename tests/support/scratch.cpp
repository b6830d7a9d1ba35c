// Temporary directories and checked runs of the built binary.
#include "tests/support/scratch.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

namespace fs = std::filesystem;

namespace testimg {

ScratchDir::ScratchDir() {
  std::string tmpl = (fs::temp_directory_path() / "optmix-test-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

ScratchDir::~ScratchDir() {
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

}  // namespace testimg
