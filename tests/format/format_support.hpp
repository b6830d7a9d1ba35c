// Helpers for the tests of the module format and of the image model: a sink that keeps
// what unpacking hands it (or refuses after a given count), and text-like inputs.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "optmix/lzh.hpp"
#include "optmix/module.hpp"
#include "tools/support/image_builder.hpp"

namespace formattest {

using testimg::Bytes;

// Keeps every piece it is handed; refuses the piece that would take it past `limit` bytes.
class CollectSink final : public optmix::lzh::ByteSink {
 public:
  explicit CollectSink(std::size_t limit = SIZE_MAX) : limit_(limit) {}
  bool take(std::span<const std::uint8_t> piece) override {
    ++pieces;
    largest_piece = std::max(largest_piece, piece.size());
    if (piece.size() > limit_ - bytes.size()) return false;
    bytes.insert(bytes.end(), piece.begin(), piece.end());
    return true;
  }
  Bytes bytes;
  std::size_t pieces = 0;
  std::size_t largest_piece = 0;

 private:
  std::size_t limit_;
};

// What unpacking a module gave: its result and the bytes that came out.
struct Unpacked {
  optmix::UnpackResult result;
  Bytes bytes;
};

inline Unpacked unpack(optmix::lzh::Decoder& decoder, std::span<const std::uint8_t> module) {
  CollectSink sink;
  Unpacked u;
  u.result = optmix::unpack_module(decoder, module, sink);
  u.bytes = std::move(sink.bytes);
  return u;
}

inline Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Text-like: words from a small vocabulary, chosen by a seeded generator.
inline Bytes text_like(std::size_t n, std::uint32_t seed) {
  static const char* const words[] = {"option ", "rom ",     "region ", "module ", "the ",
                                      "image ",  "header\n", "packed ", "data ",   "0x4013 "};
  const Bytes pick = testimg::pseudo_random(n, seed);
  Bytes out;
  for (std::size_t i = 0; out.size() < n; ++i)
    for (const char* c = words[pick[i % pick.size()] % 10]; *c && out.size() < n; ++c)
      out.push_back(static_cast<std::uint8_t>(*c));
  return out;
}

// The header sum of a module file, over the H bytes after its first two.
inline std::uint8_t header_sum_of(const Bytes& module) {
  return optmix::byte_sum(std::span<const std::uint8_t>(module).subspan(optmix::HDR_METHOD, module[optmix::HDR_SIZE]));
}

// `module` with its header sum made right again after a change.
inline Bytes resummed(Bytes module) {
  module[optmix::HDR_SUM] = header_sum_of(module);
  return module;
}

}  // namespace formattest
