// Bit-level output and input of the -lh5- codec.  Internal to lzh/ and its tests.
//
// Bits are packed most significant bit first; multi-bit values are written most
// significant bit first.  The output keeps the packed bytes fewer than the input bytes
// taken in so far (the stored form is chosen otherwise); the input never reads outside
// the packed bytes it is given and reads zero bits after them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "optmix/lzh.hpp"

namespace optmix::lzh::detail {

// Field widths of the block header.
inline constexpr unsigned LITLEN_COUNT_BITS = 9;
inline constexpr unsigned DIST_COUNT_BITS = 4;
inline constexpr unsigned PRE_COUNT_BITS = 5;

// Inner-node links of one Huffman tree: 2 x 510 - 1 entries each.
inline constexpr unsigned TREE_NODES = 2 * LITLEN_SYMBOLS - 1;

// The packed bytes of one stream as they are written.  `data` has room for at least
// `size` + 8 bytes whenever a byte is written (the block coder makes room per block).
// A byte is kept only while size < limit, the input bytes taken in so far; a byte due
// at or past the limit is dropped and raises `full` (the input is incompressible).
// `bits`/`free`: the partial byte, its low 8 bits; `free` (1..8) of them are still
// unused, 8 = nothing pending.
struct PackedOutput {
  std::uint8_t* data = nullptr;
  std::size_t size = 0;
  std::size_t limit = 0;
  bool full = false;
  std::uint32_t bits = 0;
  unsigned free = 8;

  // One whole packed byte, subject to the limit.
  void put_byte(unsigned byte) {
    if (size < limit) {
      data[size++] = static_cast<std::uint8_t>(byte);
    } else {
      full = true;
    }
  }

  // Writes the low n (0..16) bits of x (x < 2^n), most significant first.  put_bits(7, 0)
  // pads a pending partial byte with zeros and writes it; with nothing pending it writes
  // nothing.
  void put_bits(unsigned n, unsigned x) {
    if (n < free) {
      free -= n;
      bits |= x << free;
      return;
    }
    n -= free;
    put_byte(bits | (x >> n));
    if (n < 8) {
      free = 8 - n;
      bits = x << free;
      return;
    }
    put_byte(x >> (n - 8));
    free = 16 - n;
    bits = x << free;
  }
};

// Reads a stream's packed bytes as bits.  `bits` holds `count` (0..64) bits of the
// stream, left-aligned, the next to be consumed first; below them are zeros.  `next` is
// the offset of the next byte to load: the bits consumed so far end at
// 8 * next - count.  Bytes at or past the span's end load as zeros, so the reader
// never touches memory outside the span.
struct BitInput {
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
  std::size_t next = 0;
  std::uint64_t bits = 0;
  int count = 0;

  void start(std::span<const std::uint8_t> packed) {
    data = packed.data();
    size = packed.size();
    next = 0;
    bits = 0;
    count = 0;
  }

  // Bits consumed since the start of the stream.
  std::uint64_t consumed() const { return 8 * static_cast<std::uint64_t>(next) - static_cast<unsigned>(count); }

  // True when more bits have been consumed than the span holds.
  bool past_end() const { return consumed() > 8 * static_cast<std::uint64_t>(size); }

  // Tops `bits` up to at least 57 bits (called with at most 56 held): eight bytes at
  // once while they lie inside the span, else byte by byte (zeros past it).
  void refill() {
    if (next + 8 <= size) {
      std::uint64_t word;
      std::memcpy(&word, data + next, 8);
      bits |= __builtin_bswap64(word) >> count;
      next += static_cast<unsigned>(63 - count) >> 3;
      count |= 56;
      return;
    }
    while (count <= 56) {
      const std::uint64_t byte = next < size ? data[next] : 0;
      bits |= byte << (56 - count);
      ++next;
      count += 8;
    }
  }

  // The next n (1..32) bits, not consumed; at least n must be held.
  unsigned peek(unsigned n) const { return static_cast<unsigned>(bits >> (64 - n)); }

  // Drops n (0..32) held bits.
  void consume(unsigned n) {
    bits <<= n;
    count -= static_cast<int>(n);
  }

  // Reads n (0..16) bits, refilling first.
  unsigned get(unsigned n) {
    if (n == 0) return 0;
    if (count < static_cast<int>(n)) refill();
    const unsigned value = peek(n);
    consume(n);
    return value;
  }
};

}  // namespace optmix::lzh::detail
