// The 16-colour bitmap to planar logo conversion: the bitmap's pixels are mapped onto 16
// colour slots (some preset to system colours, the rest taken in the order colours are
// first met) and each pixel row is stored as four bit planes, the top row first.
//
// Invariants: the bitmap is read only through reads that give 0 for bytes it does not
// hold; every output byte lies in one buffer of 8 + R x H + 52 bytes, R <= 320 and
// H <= 480 once the size test has passed.
#include <algorithm>
#include <array>
#include <cstring>

#include "optmix/convert.hpp"

namespace optmix {

namespace {

constexpr std::size_t PIXEL_OFFSET_BYTE = 10;  // low byte of the pixel-data offset
constexpr std::size_t WIDTH_FIELD = 18;
constexpr std::size_t HEIGHT_FIELD = 22;
constexpr std::size_t PALETTE_AT = 54;
constexpr int SLOT_COUNT = 16;
constexpr std::size_t LOGO_HEADER_BYTES = 8;
constexpr std::size_t TRAILER_BYTES = 4 + 3 * SLOT_COUNT;

using Colour = std::array<std::uint8_t, 4>;  // blue, green, red, reserved
constexpr Colour EMPTY_SLOT = {0xFF, 0xFF, 0xFF, 0xFF};
constexpr Colour GREY = {0x80, 0x80, 0x80, 0x00};
constexpr Colour BLUE = {0xFF, 0x00, 0x00, 0x00};
constexpr Colour BLACK = {0x00, 0x00, 0x00, 0x00};
constexpr Colour WHITE = {0xFF, 0xFF, 0xFF, 0x00};

// Byte `at` of `data`, 0 past its end.
std::uint8_t byte_at(std::span<const std::uint8_t> data, std::size_t at) { return at < data.size() ? data[at] : 0; }

// The slot of `colour`: the lowest equal slot, else the lowest empty one (which takes
// the colour), else 16 (no slot; its low four bits store the pixel as slot 0).
unsigned slot_of(std::array<Colour, SLOT_COUNT>& slots, const Colour& colour) {
  for (unsigned s = 0; s < SLOT_COUNT; ++s)
    if (slots[s] == colour) return s;
  for (unsigned s = 0; s < SLOT_COUNT; ++s)
    if (slots[s] == EMPTY_SLOT) {
      slots[s] = colour;
      return s;
    }
  return SLOT_COUNT;
}

}  // namespace

InputPeek::InputPeek(std::span<const std::uint8_t> input) {
  length = input.size() < SIZE ? input.size() : SIZE;
  // Not memcpy: an empty input may have no data pointer at all.
  std::copy_n(input.begin(), length, bytes);
}

LogoStatus convert_logo_bitmap(std::span<const std::uint8_t> bitmap, bool preset_grey_blue, bool preset_black_white,
                               std::vector<std::uint8_t>& logo, unsigned& width, unsigned& height) {
  logo.clear();
  width = static_cast<unsigned>(byte_at(bitmap, WIDTH_FIELD) | (byte_at(bitmap, WIDTH_FIELD + 1) << 8));
  height = static_cast<unsigned>(byte_at(bitmap, HEIGHT_FIELD) | (byte_at(bitmap, HEIGHT_FIELD + 1) << 8));
  if (width > LOGO_MAX_WIDTH || height > LOGO_MAX_HEIGHT) return LogoStatus::too_large;
  const std::size_t row_bytes = ((width + 7) >> 1) & ~3u;  // four plane lines of ceil(W/8) bytes
  const std::size_t plane_bytes = row_bytes / 4;

  std::array<Colour, SLOT_COUNT> slots;
  slots.fill(EMPTY_SLOT);
  if (preset_grey_blue) {
    slots[7] = GREY;
    slots[9] = BLUE;
  }
  if (preset_black_white) {
    slots[0] = BLACK;
    slots[15] = WHITE;
  }

  // Header, rows, then the trailer.
  logo.assign(LOGO_HEADER_BYTES + row_bytes * height + TRAILER_BYTES, 0);
  std::memcpy(logo.data(), "AWBM", 4);
  logo[4] = static_cast<std::uint8_t>(width);
  logo[5] = static_cast<std::uint8_t>(width >> 8);
  logo[6] = static_cast<std::uint8_t>(height);
  logo[7] = static_cast<std::uint8_t>(height >> 8);
  std::uint8_t* const rows = logo.data() + LOGO_HEADER_BYTES;

  // The pixel rows follow one another from the offset in the file header's byte 10.
  const std::size_t pixels_at = byte_at(bitmap, PIXEL_OFFSET_BYTE);
  for (unsigned r = 0; r < height; ++r) {
    const std::size_t row_at = pixels_at + row_bytes * r;
    std::uint8_t* planes = rows + row_bytes * (height - 1 - r);
    for (unsigned x = 0; x < width; ++x) {
      const std::uint8_t pair = byte_at(bitmap, row_at + x / 2);
      const unsigned index = (x % 2 == 0) ? pair >> 4 : pair & 0x0F;
      Colour colour;
      for (unsigned k = 0; k < 4; ++k) colour[k] = byte_at(bitmap, PALETTE_AT + 4 * index + k);
      const unsigned slot = slot_of(slots, colour) & 0x0F;
      const auto bit = static_cast<std::uint8_t>(0x80 >> (x % 8));
      for (unsigned b = 0; b < 4; ++b)
        if (slot & (1u << b)) planes[b * plane_bytes + x / 8] |= bit;
    }
  }

  std::uint8_t* trailer = rows + row_bytes * height;
  std::memcpy(trailer, "RGB ", 4);
  for (int s = 0; s < SLOT_COUNT; ++s)
    for (int c = 0; c < 3; ++c) trailer[4 + 3 * s + c] = static_cast<std::uint8_t>(slots[s][c] >> 2);
  return LogoStatus::converted;
}

}  // namespace optmix
