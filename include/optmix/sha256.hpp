// SHA-256 (FIPS 180-4) of bytes in memory, for the layout document's digests of images
// and modules and for telling an unchanged file from a changed one.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace optmix {

using Sha256 = std::array<std::uint8_t, 32>;

// A digest computed piece by piece: update() with the bytes in order, then finish().
class Sha256Hasher {
 public:
  Sha256Hasher();
  void update(std::span<const std::uint8_t> data);
  Sha256 finish();

 private:
  std::uint32_t state_[8];
  std::uint8_t block_[64];
  std::size_t held_ = 0;      // bytes in block_
  std::uint64_t length_ = 0;  // bytes so far
};

// The SHA-256 digest of `data`.
Sha256 sha256(std::span<const std::uint8_t> data);

// The digest as 64 lower-case hex digits.
std::string sha256_hex(const Sha256& digest);

}  // namespace optmix
