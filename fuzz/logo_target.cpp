// Fuzz target "logo": bitmaps of any content through both logo converters, the 16-colour
// conversion (convert_logo_bitmap) and the full-screen preparation
// (prepare_fullscreen_logo), and the input routes (InputPeek, executable_body,
// merge_acpi_table) over the same bytes.
//
// Input: byte 0 chooses (bit 0 the full-screen preparation, bits 1-2 the grey/blue and
// black/white presets, bit 3 a long bitmap: bytes 1-3 give its length, at most 320 KiB,
// and the rest of the input is repeated to fill it); the rest is the bitmap.
//
// Checked, 16-colour: too_large exactly for a size above 640 x 480 (the low 16 bits of
// the fields), with no logo; otherwise the logo is "AWBM", W, H, H rows of
// ((W + 7) / 2 rounded down to 4) bytes, "RGB " and 16 colours with the presets in
// place, every slot colour one the palette holds (or an empty slot), and the sizes
// returned are the header's.  Full-screen: accepted exactly when the bitmap is 640 x 480
// at 8 bits with at most 256 colours and holds all its rows; a refusal prepares
// nothing; an acceptance gives the kept 1078 bytes and the rows turned top first.
// Routes: the peek holds the first 48 bytes; the body is the bytes after the header
// paragraphs, or nothing; the merge is the body (or all) followed by the table.
#include <algorithm>
#include <array>
#include <cstdint>
#include <string>

#include "fuzz/harness.hpp"
#include "optmix/convert.hpp"
#include "optmix/module.hpp"

using namespace fuzzing;

namespace {

constexpr std::uint32_t MAX_LONG_BITMAP = 320u << 10;  // more than either converter reads

// Field of the bitmap; bytes it does not hold read as 0.
std::uint32_t field(const Bytes& b, std::size_t at, unsigned width) {
  std::uint32_t v = 0;
  for (unsigned i = 0; i < width; ++i)
    if (at + i < b.size()) v |= std::uint32_t{b[at + i]} << (8 * i);
  return v;
}

void check_slot(const Bytes& out, std::size_t trailer, int slot, std::uint8_t b, std::uint8_t g, std::uint8_t r) {
  const std::size_t at = trailer + 4 + 3 * static_cast<std::size_t>(slot);
  if (out[at] != (b >> 2) || out[at + 1] != (g >> 2) || out[at + 2] != (r >> 2))
    broken("preset colour slot " + std::to_string(slot) + " is wrong");
}

void sixteen_colours(const Bytes& bitmap, bool grey_blue, bool black_white) {
  const std::uint32_t width = field(bitmap, 18, 2);
  const std::uint32_t height = field(bitmap, 22, 2);
  Bytes out = {1, 2, 3};
  unsigned seen_width = 0;
  unsigned seen_height = 0;
  const optmix::LogoStatus status = optmix::convert_logo_bitmap(bitmap, grey_blue, black_white, out, seen_width, seen_height);
  if (seen_width != width || seen_height != height) broken("the size returned is not the bitmap's");
  if (status == optmix::LogoStatus::too_large) {
    if (width <= 640 && height <= 480) broken("a bitmap within 640 x 480 was refused");
    if (!out.empty()) broken("a refused bitmap gave a logo");
    return;
  }
  if (width > 640 || height > 480) broken("a bitmap above 640 x 480 was converted");
  const std::size_t row_bytes = ((width + 7) >> 1) & ~3u;
  const std::size_t trailer = 8 + row_bytes * height;
  if (out.size() != trailer + 52) broken("logo length is wrong");
  if (!std::equal(out.begin(), out.begin() + 4, "AWBM") || optmix::read_le(out.data() + 4, 2) != width ||
      optmix::read_le(out.data() + 6, 2) != height)
    broken("logo header is wrong");
  if (!std::equal(out.begin() + static_cast<std::ptrdiff_t>(trailer), out.begin() + static_cast<std::ptrdiff_t>(trailer + 4), "RGB "))
    broken("no RGB trailer");
  if (grey_blue) {
    check_slot(out, trailer, 7, 0x80, 0x80, 0x80);
    check_slot(out, trailer, 9, 0xFF, 0x00, 0x00);
  }
  if (black_white) {
    check_slot(out, trailer, 0, 0x00, 0x00, 0x00);
    check_slot(out, trailer, 15, 0xFF, 0xFF, 0xFF);
  }
  // Every other slot is empty (3F 3F 3F) or holds a colour of the 16-entry palette.
  for (int slot = 0; slot < 16; ++slot) {
    if ((grey_blue && (slot == 7 || slot == 9)) || (black_white && (slot == 0 || slot == 15))) continue;
    const std::size_t at = trailer + 4 + 3 * static_cast<std::size_t>(slot);
    bool known = out[at] == 0x3F && out[at + 1] == 0x3F && out[at + 2] == 0x3F;
    for (std::size_t e = 0; e < 16 && !known; ++e)
      known = out[at] == field(bitmap, 54 + 4 * e, 1) >> 2 && out[at + 1] == field(bitmap, 55 + 4 * e, 1) >> 2 &&
              out[at + 2] == field(bitmap, 56 + 4 * e, 1) >> 2;
    if (!known) broken("slot " + std::to_string(slot) + " holds a colour the palette does not");
  }
}

void full_screen(const Bytes& bitmap) {
  std::uint32_t colours = field(bitmap, 46, 4);
  if (colours == 0) colours = 256;
  const bool acceptable = field(bitmap, 18, 4) == 640 && field(bitmap, 22, 4) == 480 && field(bitmap, 28, 2) == 8 &&
                          colours <= 256 && bitmap.size() >= 54 + 4 * std::size_t{colours} + 307200;
  Bytes prepared = {1, 2, 3};
  const bool accepted = optmix::prepare_fullscreen_logo(bitmap, prepared);
  if (accepted != acceptable) broken(accepted ? "an unfit bitmap was accepted" : "a fit bitmap was refused");
  if (!accepted) {
    if (!prepared.empty()) broken("a refusal prepared bytes");
    return;
  }
  Bytes expected(bitmap.begin(), bitmap.begin() + 1078);
  optmix::write_le(expected.data() + 46, 4, colours);
  const std::size_t rows_at = 54 + 4 * std::size_t{colours};
  for (std::size_t row = 480; row-- > 0;)
    expected.insert(expected.end(), bitmap.begin() + static_cast<std::ptrdiff_t>(rows_at + 640 * row),
                    bitmap.begin() + static_cast<std::ptrdiff_t>(rows_at + 640 * (row + 1)));
  if (prepared != expected) broken("the prepared logo is not the turned bitmap");
}

void routes(const Bytes& input) {
  const optmix::InputPeek peek(input);
  if (peek.length != std::min(input.size(), optmix::InputPeek::SIZE)) broken("the peek's length is wrong");
  for (std::size_t i = 0; i < optmix::InputPeek::SIZE; ++i)
    if (peek.bytes[i] != (i < input.size() ? input[i] : 0)) broken("the peek's bytes are wrong");
  const std::size_t offset = field(input, 8, 2) * std::size_t{16};
  const auto body = optmix::executable_body(input);
  if (offset < input.size() ? (body.data() != input.data() + offset || body.size() != input.size() - offset) : !body.empty())
    broken("the executable body is wrong");
  // The second half of the input as the table.
  const std::span<const std::uint8_t> all(input);
  const auto first = all.first(input.size() / 2);
  const auto table = all.subspan(input.size() / 2);
  const Bytes merged = optmix::merge_acpi_table(first, table);
  const auto head = optmix::InputPeek(first).is_executable() ? optmix::executable_body(first) : first;
  if (merged.size() != head.size() + table.size() || !std::equal(head.begin(), head.end(), merged.begin()) ||
      !std::equal(table.begin(), table.end(), merged.begin() + static_cast<std::ptrdiff_t>(head.size())))
    broken("the merged table is wrong");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Reader in(data, size);
  const std::uint8_t choice = in.byte();
  Bytes bitmap;
  if (choice & 8) {
    const std::uint32_t length = std::min(in.le(3), MAX_LONG_BITMAP);
    const Bytes pattern = in.rest();
    if (!pattern.empty()) {
      bitmap.resize(length);
      for (std::uint32_t i = 0; i < length; ++i) bitmap[i] = pattern[i % pattern.size()];
    }
  } else {
    bitmap = in.rest();
  }
  if (choice & 1) full_screen(bitmap);
  else sixteen_colours(bitmap, (choice & 2) != 0, (choice & 4) != 0);
  routes(bitmap);
  return 0;
}
