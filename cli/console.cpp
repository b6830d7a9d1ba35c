// Standard output and error of the command line through the platform layer: a Windows
// console gets wide text, everything else the bytes (standard output buffered as usual).
#include "cli/console.hpp"

#include <cstdarg>
#include <cstdio>
#include <string>

#include "base/platform.hpp"

namespace optmix::cli {

namespace {

void write(std::FILE* stream, std::string_view text) {
  if (!platform::write_to_console(stream, text)) std::fwrite(text.data(), 1, text.size(), stream);
}

void print(std::FILE* stream, const char* format, std::va_list arguments) {
  std::va_list copy;
  va_copy(copy, arguments);
  const int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (n <= 0) return;
  std::string text(static_cast<std::size_t>(n) + 1, '\0');
  std::vsnprintf(text.data(), text.size(), format, arguments);
  text.resize(static_cast<std::size_t>(n));
  write(stream, text);
}

}  // namespace

void out(const char* format, ...) {
  std::va_list arguments;
  va_start(arguments, format);
  print(stdout, format, arguments);
  va_end(arguments);
}

void err(const char* format, ...) {
  std::va_list arguments;
  va_start(arguments, format);
  print(stderr, format, arguments);
  va_end(arguments);
}

void out_text(std::string_view text) { write(stdout, text); }

void err_text(std::string_view text) { write(stderr, text); }

}  // namespace optmix::cli
