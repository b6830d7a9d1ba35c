// Number and padding helpers of the reports, in place of printf conversions (the core
// uses no stdio).  Internal to report/ and its tests.
#pragma once

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

namespace optmix::report_text {

// `value` in upper-case hex, at least `digits` digits, zero-padded ("%0*lX").
inline std::string hex(std::uint64_t value, int digits) {
  char buffer[24];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, value, 16).ptr;
  std::string text(buffer, end);
  for (char& c : text) c = (c >= 'a' && c <= 'f') ? static_cast<char>(c - 'a' + 'A') : c;
  if (static_cast<int>(text.size()) < digits) text.insert(0, static_cast<std::size_t>(digits) - text.size(), '0');
  return text;
}

// `value` in decimal, right-aligned in `width` ("%*d", "%llu" with width 0).
inline std::string decimal(std::int64_t value, int width = 0) {
  char buffer[24];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  std::string text(buffer, end);
  if (static_cast<int>(text.size()) < width) text.insert(0, static_cast<std::size_t>(width) - text.size(), ' ');
  return text;
}

// `text` left-aligned in `width` ("%-*s").
inline std::string left(std::string_view text, std::size_t width) {
  std::string out(text);
  if (out.size() < width) out.append(width - out.size(), ' ');
  return out;
}

}  // namespace optmix::report_text
