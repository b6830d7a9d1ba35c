// The full-screen logo: a 640 x 480 bitmap at 8 bits per pixel keeps its first 1078
// bytes (headers and 256-entry palette) and gets its pixel rows turned top row first.
//
// Invariants: only the first 308,278 bytes of the bitmap are looked at; a bitmap is
// refused unless its pixel rows lie wholly inside them (colours used at most 256), so
// every row copied is the bitmap's own data.
#include <algorithm>
#include <array>

#include "optmix/convert.hpp"
#include "optmix/module.hpp"

namespace optmix {

namespace {

constexpr std::size_t KEPT_HEADER_BYTES = 1078;  // file and info headers, 256 palette entries
constexpr std::size_t ROW_BYTES = 640;
constexpr std::size_t ROW_COUNT = 480;
constexpr std::size_t PIXEL_BYTES = ROW_BYTES * ROW_COUNT;
constexpr std::size_t BLOCK_BYTES = KEPT_HEADER_BYTES + PIXEL_BYTES;  // 308,278
constexpr std::size_t WIDTH_FIELD = 18;
constexpr std::size_t HEIGHT_FIELD = 22;
constexpr std::size_t BIT_COUNT_FIELD = 28;
constexpr std::size_t COLOURS_USED_FIELD = 46;
constexpr std::size_t PALETTE_AT = 54;
constexpr std::uint32_t MAX_COLOURS = 256;

}  // namespace

bool prepare_fullscreen_logo(std::span<const std::uint8_t> bitmap, std::vector<std::uint8_t>& prepared) {
  prepared.clear();
  const std::span<const std::uint8_t> block = bitmap.first(std::min(bitmap.size(), BLOCK_BYTES));
  // The header fields, with the bytes the bitmap lacks read as 0.
  std::array<std::uint8_t, KEPT_HEADER_BYTES> header{};
  std::copy_n(block.begin(), std::min(block.size(), KEPT_HEADER_BYTES), header.begin());
  std::uint8_t* colours_field = &header[COLOURS_USED_FIELD];
  if (read_le(colours_field, 4) == 0) write_le(colours_field, 4, MAX_COLOURS);
  const std::uint32_t colours = read_le(colours_field, 4);
  const auto width = static_cast<std::int32_t>(read_le(&header[WIDTH_FIELD], 4));
  const auto height = static_cast<std::int32_t>(read_le(&header[HEIGHT_FIELD], 4));
  const std::uint32_t bit_count = read_le(&header[BIT_COUNT_FIELD], 2);
  if (height != static_cast<std::int32_t>(ROW_COUNT) || width != static_cast<std::int32_t>(ROW_BYTES) || bit_count != 8)
    return false;
  // The rows follow the palette directly; they must lie in what the block holds.
  if (colours > MAX_COLOURS) return false;
  const std::size_t rows_at = PALETTE_AT + 4 * std::size_t{colours};
  if (block.size() < rows_at || block.size() - rows_at < PIXEL_BYTES) return false;

  prepared.resize(BLOCK_BYTES);
  std::copy(header.begin(), header.end(), prepared.begin());
  for (std::size_t i = 0; i < ROW_COUNT; ++i)
    std::copy_n(block.begin() + static_cast<std::ptrdiff_t>(rows_at + ROW_BYTES * i), ROW_BYTES,
                prepared.begin() + static_cast<std::ptrdiff_t>(KEPT_HEADER_BYTES + ROW_BYTES * (ROW_COUNT - 1 - i)));
  return true;
}

}  // namespace optmix
