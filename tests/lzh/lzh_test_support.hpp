// Helpers for the codec tests: a bit writer for hand-built -lh5- streams, whole-stream
// compression with a view of what the block coder buffered, and decompression that
// checks the sink's pieces and that nothing past the packed bytes is read.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "optmix/lzh.hpp"

namespace lzhtest {

using Bytes = std::vector<std::uint8_t>;
using Items = std::vector<std::pair<unsigned, unsigned>>;

// Collects bits most significant first, as the codec packs them.
class BitWriter {
 public:
  void put(unsigned n, std::uint32_t value) {
    for (unsigned i = n; i-- > 0;) put_bit((value >> i) & 1);
  }
  // The bits so far, the last byte padded with zero bits.
  Bytes bytes() const { return bytes_; }
  std::size_t bit_count() const { return bits_; }

 private:
  void put_bit(unsigned bit) {
    if (bits_ % 8 == 0) bytes_.push_back(0);
    if (bit) bytes_.back() |= static_cast<std::uint8_t>(0x80 >> (bits_ % 8));
    ++bits_;
  }
  Bytes bytes_;
  std::size_t bits_ = 0;
};

// Counts the encoder's reports.
struct ProgressCount final : optmix::lzh::EncodeProgress {
  unsigned slides = 0;
  unsigned overflows = 0;
  void dictionary_slid() override { ++slides; }
  void code_overflow() override { ++overflows; }
};

struct Compressed {
  Bytes packed;  // the packed bytes the encoder left
  bool incompressible = false;
  std::size_t taken_in = 0;  // input bytes taken in when the encoder finished or gave up
  Items items;               // what the block buffer held at the end: (symbol, distance
                             // code) pairs, literals with 0
};
// Compresses `input` with a fresh encoder's state, as Encoder::encode does.
Compressed compress(const Bytes& input, optmix::lzh::EncodeProgress* progress = nullptr,
                    bool give_up_when_larger = true);

struct Decompressed {
  Bytes out;
  optmix::lzh::DecodeStatus status = optmix::lzh::DecodeStatus::complete;
  bool ran_out = false;        // status ran_out
  std::size_t bytes_read = 0;  // packed bytes the bit input loaded (at most the span)
};
// Decodes `original_size` bytes of the first `packed_size` bytes of `packed` (default,
// or when packed_size is larger: all of them), as a Decoder does.  The span is followed in memory by other bytes; it is
// decoded twice with different bytes there, and the test fails when the results differ
// (a read past the span), when a piece is empty or above 64 KiB, when more than
// original_size bytes come, or when the sink's bytes differ from Decoder::decode's into
// a vector.
Decompressed decompress(const Bytes& packed, std::size_t original_size, long packed_size = -1);

}  // namespace lzhtest
