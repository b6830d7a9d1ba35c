// The benchmarks' machine-code input: the .text section of the system C library (real
// x86-64 code, as measure_optmix.sh and the codec benchmark have always measured), or,
// when none is readable, the generated x86-like code of tools/support/codec_inputs.hpp.
// Tests never use this: their inputs are generated.
#pragma once

#include <array>
#include <cstdio>
#include <cstring>
#include <string>

#include "tools/support/codec_inputs.hpp"

namespace codec_inputs {

// The .text section of an x86-64 ELF file, or nothing when it cannot be read.
inline Bytes elf_text_section(const char* path) {
  Bytes file;
  if (std::FILE* f = std::fopen(path, "rb")) {
    std::uint8_t chunk[65536];
    std::size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, f)) > 0) file.insert(file.end(), chunk, chunk + got);
    std::fclose(f);
  }
  auto u16 = [&file](std::size_t at) -> std::uint64_t {
    return at + 2 <= file.size() ? file[at] | file[at + 1] << 8 : 0;
  };
  auto u32 = [&](std::size_t at) -> std::uint64_t { return u16(at) | u16(at + 2) << 16; };
  auto u64 = [&](std::size_t at) -> std::uint64_t { return u32(at) | u32(at + 4) << 32; };
  if (file.size() < 64 ||
      std::memcmp(file.data(),
                  "\x7F"
                  "ELF\x02\x01",
                  6) != 0 ||
      u16(18) != 62)
    return {};
  std::uint64_t shoff = u64(0x28), shentsize = u16(0x3A), shnum = u16(0x3C), shstrndx = u16(0x3E);
  if (shentsize < 64 || shstrndx >= shnum || shoff > file.size() || shnum * shentsize > file.size() - shoff) return {};
  std::uint64_t names = u64(shoff + shstrndx * shentsize + 0x18);
  for (std::uint64_t i = 0; i < shnum; ++i) {
    std::size_t sh = shoff + i * shentsize;
    std::uint64_t name = names + u32(sh);
    std::uint64_t offset = u64(sh + 0x18), bytes = u64(sh + 0x20);
    if (name + 6 > file.size() || std::memcmp(&file[name], ".text", 6) != 0) continue;
    if (offset > file.size() || bytes > file.size() - offset) return {};
    return Bytes(file.begin() + static_cast<long>(offset), file.begin() + static_cast<long>(offset + bytes));
  }
  return {};
}

// x86 machine code: the system C library's .text (repeated if short), or generated
// code-like bytes.  `source` tells which.
inline Bytes x86_code(std::size_t size, std::string* source = nullptr) {
  static const char* const candidates[] = {"/usr/lib/x86_64-linux-gnu/libc.so.6", "/lib/x86_64-linux-gnu/libc.so.6",
                                           "/lib64/libc.so.6", "/usr/lib64/libc.so.6"};
  for (const char* path : candidates) {
    Bytes section = elf_text_section(path);
    if (section.size() < 4096) continue;
    if (source) *source = std::string(".text of ") + path;
    Bytes out(size);
    for (std::size_t i = 0; i < size; ++i) out[i] = section[i % section.size()];
    return out;
  }
  if (source) *source = "generated x86-like code";
  return synthetic_x86(size);
}

// The benchmark table: the generated inputs, with the host's machine code as "x86".
inline const std::array<NamedInput, 5>& bench_input_table() {
  static const std::array<NamedInput, 5> table = [] {
    std::array<NamedInput, 5> t = input_table();
    for (NamedInput& named : t)
      if (std::strcmp(named.name, "x86") == 0) named.make = [](std::size_t n) { return x86_code(n); };
    return t;
  }();
  return table;
}

}  // namespace codec_inputs
