// What the fuzz targets share: the report of a broken invariant, a reader of the input's
// bytes, a sink with an output cap, and the checks of a listing.  The core works in
// memory and owns no state, so a target needs nothing else: it calls the core on the
// input with its own context objects and checks what comes back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "optmix/image.hpp"
#include "optmix/lzh.hpp"
#include "optmix/report.hpp"

namespace fuzzing {

using Bytes = std::vector<std::uint8_t>;

// A broken invariant: prints "fuzz invariant broken: <what>" on stderr and aborts, so
// that the fuzzer records the input as a crash.
[[noreturn]] void broken(const std::string& what);

// Consumes the input front to back; bytes past its end read as 0.
class Reader {
 public:
  Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  std::uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  std::uint32_t le(unsigned width) {
    std::uint32_t v = 0;
    for (unsigned i = 0; i < width; ++i) v |= std::uint32_t{byte()} << (8 * i);
    return v;
  }
  Bytes rest() {
    Bytes out(data_ + pos_, data_ + size_);
    pos_ = size_;
    return out;
  }
  std::size_t left() const { return size_ - pos_; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

// Takes pieces while their total stays within `cap` bytes, keeping the first `keep` of
// them; refuses the piece that would pass the cap.  A piece above 64 KiB breaks the
// decoder's contract.
class CappedSink final : public optmix::lzh::ByteSink {
 public:
  CappedSink(std::uint64_t cap, std::size_t keep) : cap_(cap), keep_(keep) {}
  bool take(std::span<const std::uint8_t> piece) override;
  std::uint64_t taken() const { return taken_; }
  bool refused() const { return refused_; }
  const Bytes& kept() const { return kept_; }

 private:
  std::uint64_t cap_;
  std::size_t keep_;
  std::uint64_t taken_ = 0;
  bool refused_ = false;
  Bytes kept_;
};

// True when every region's totals in the listing's text add up: the space left is the
// space less the size listed, and the size listed never exceeds the space.
bool listing_totals_add_up(const std::string& text);

// Lists `image` with `decoder` and checks the listing: the window and the image's bytes
// unchanged, one table per region in use, totals that add up, at most one microcode
// result per region and each one consistent.  Returns the listing.
std::vector<optmix::ListingPart> checked_listing(const optmix::Image& image, optmix::lzh::Decoder& decoder);

// The statuses of an unpacking agree with its fields: nothing produced before the data,
// at most the original size, everything unless the data ran out, the sink refused or a
// table was damaged; a run-out never counts as a sound CRC.
void check_unpack_result(const optmix::UnpackResult& result);

}  // namespace fuzzing
