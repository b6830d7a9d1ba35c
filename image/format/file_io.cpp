// Checked writes and regular-file opens.
#include "image/format/file_io.hpp"

#include "image/format/platform.hpp"

bool write_all(platform::FileHandle file, const std::uint8_t* data, std::size_t count) {
  return platform::write_all(file, data, count);
}

bool write_new_file(const char* name, std::initializer_list<std::span<const std::uint8_t>> parts) {
  const platform::FileHandle file = platform::create_file(name);
  if (file == platform::NO_FILE) return false;
  bool ok = true;
  for (const auto& part : parts) ok = ok && write_all(file, part.data(), part.size());
  ok = platform::close_file(file) && ok;
  if (!ok) platform::remove_file(name);
  return ok;
}

std::FILE* open_regular_for_reading(const std::string& path) {
  std::FILE* f = platform::open_stream(path, "rb");
  if (!f) return nullptr;
  if (!platform::is_regular_stream(f)) {
    std::fclose(f);
    return nullptr;
  }
  return f;
}
