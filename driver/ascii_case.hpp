// ASCII letter case, the one folding the tool knows: option names, the words "release"
// and "extract", and typed file names compare with A-Z taken as a-z; every other byte
// (bytes above 0x7F included) compares as it is.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// `c` with A-Z turned into a-z.
inline char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// `text` with A-Z turned into a-z.
inline std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

// True when `a` and `b` have the same length and equal bytes after ascii_lower.
inline bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}
