// The full-screen 256-colour logo: which bitmaps are refused (nothing prepared), and what
// an accepted one becomes: its 1078 header bytes, then its rows top row first.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "optmix/convert.hpp"
#include "optmix/lzh.hpp"
#include "optmix/module.hpp"
#include "tools/support/bitmap_helpers.hpp"

namespace {

using bmptest::bmp8;
using bmptest::fullscreen_pixels;
using testimg::Bytes;

// The prepared logo of an accepted bitmap with `colours_used` palette entries.
Bytes turned(const Bytes& bitmap, std::uint32_t colours_used) {
  Bytes expected(bitmap.begin(), bitmap.begin() + 1078);
  bmptest::put_le(expected, 46, colours_used, 4);
  const std::size_t rows_at = 54 + 4 * colours_used;
  for (int y = 479; y >= 0; --y) {
    const auto row = bitmap.begin() + static_cast<std::ptrdiff_t>(rows_at + 640 * y);
    expected.insert(expected.end(), row, row + 640);
  }
  return expected;
}

TEST(FullscreenLogoTest, RefusedBitmapsPrepareNothing) {
  const Bytes pixels = fullscreen_pixels();
  Bytes short_pixels(pixels.begin(), pixels.end() - 1);
  Bytes header_only = bmp8(640, 480, 8, 256, {});
  header_only.resize(54);
  struct Case {
    const char* name;
    Bytes bitmap;
  } cases[] = {
      {"4 bits per pixel", bmp8(640, 480, 4, 256, pixels)},
      {"800 x 600", bmp8(800, 600, 8, 256, Bytes(800 * 600, 1))},
      {"top-down, height -480", bmp8(640, -480, 8, 256, pixels)},
      {"width 640 + 2^16", bmp8(640 + 65536, 480, 8, 256, pixels)},
      {"height 480 + 2^16", bmp8(640, 480 + 65536, 8, 256, pixels)},
      {"colours used 257", bmp8(640, 480, 8, 257, pixels)},
      {"colours used 0xFFFFFFFF", bmp8(640, 480, 8, 0xFFFFFFFFu, pixels)},
      {"one pixel byte short, 256 colours", bmp8(640, 480, 8, 256, short_pixels)},
      {"one pixel byte short, colours used 0", bmp8(640, 480, 8, 0, short_pixels)},
      {"one pixel byte short, 16 colours", bmp8(640, 480, 8, 16, short_pixels)},
      {"header only", header_only},
      {"empty file", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes prepared(10, 0x5A);  // as an earlier input may have left it
    EXPECT_FALSE(optmix::prepare_fullscreen_logo(c.bitmap, prepared));
    EXPECT_TRUE(prepared.empty());
  }
}

TEST(FullscreenLogoTest, AcceptedBitmapIsTurnedTopRowFirst) {
  const Bytes pixels = fullscreen_pixels();
  Bytes long_file = bmp8(640, 480, 8, 256, pixels);
  long_file.resize(long_file.size() + 100, 0x5A);  // bytes past the block are not read
  Bytes exact_16 = bmp8(640, 480, 8, 16, pixels);
  exact_16.resize(54 + 4 * 16 + 640 * 480);  // the rows end at the file's end
  struct Case {
    const char* name;
    Bytes bitmap;
    std::uint32_t colours_used;  // as stored in the prepared header
  } cases[] = {
      {"colours used 0 becomes 256", bmp8(640, 480, 8, 0, pixels), 256},
      {"colours used 256", bmp8(640, 480, 8, 256, pixels), 256},
      {"colours used 16: rows follow the short palette", bmp8(640, 480, 8, 16, pixels), 16},
      {"colours used 16, rows ending at the file's end", exact_16, 16},
      {"file longer than the block", long_file, 256},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes prepared(10, 0x5A);
    ASSERT_TRUE(optmix::prepare_fullscreen_logo(c.bitmap, prepared));
    ASSERT_EQ(prepared.size(), 1078u + 640u * 480u);
    EXPECT_EQ(prepared, turned(c.bitmap, c.colours_used));
  }
}

// What the command line then does with it: packed under the name it shows and the load
// address of the full-screen logo, the module unpacks to the prepared bytes.
TEST(FullscreenLogoTest, PreparedLogoPacksIntoAModuleThatUnpacksToIt) {
  const Bytes bitmap = bmp8(640, 480, 8, 0, fullscreen_pixels());
  Bytes prepared;
  ASSERT_TRUE(optmix::prepare_fullscreen_logo(bitmap, prepared));

  optmix::lzh::Encoder encoder;
  optmix::PackedModule module;
  ASSERT_EQ(optmix::pack_module(encoder, prepared, "Logo.BMP", {0x4014, 0}, module), optmix::PackStatus::packed);
  const Bytes& file = module.file;
  ASSERT_GT(file.size(), 22u + 8u);
  EXPECT_EQ(file[21], 8u);
  EXPECT_EQ(std::string(file.begin() + 22, file.begin() + 30), "Logo.BMP");
  EXPECT_EQ(file[17] | (file[18] << 8), 0x4014);

  struct Keep final : optmix::lzh::ByteSink {
    bool take(std::span<const std::uint8_t> piece) override {
      bytes.insert(bytes.end(), piece.begin(), piece.end());
      return true;
    }
    Bytes bytes;
  } sink;
  optmix::lzh::Decoder decoder;
  const optmix::UnpackResult result = optmix::unpack_module(decoder, file, sink);
  EXPECT_EQ(result.status, optmix::UnpackStatus::unpacked);
  EXPECT_TRUE(result.crc_ok);
  EXPECT_EQ(sink.bytes, turned(bitmap, 256));
}

}  // namespace
