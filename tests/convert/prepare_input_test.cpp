// What an input becomes before it is packed: the route its first bytes and its item
// choose, the presets a 16-colour logo takes, and the refusals.
#include <gtest/gtest.h>

#include <vector>

#include "optmix/convert.hpp"
#include "optmix/items.hpp"
#include "tools/support/bitmap_helpers.hpp"

namespace {

using optmix::PreparedInput;
using testimg::Bytes;
using Route = PreparedInput::Route;
using Status = PreparedInput::Status;

// The 0x90 filler after the header makes 32 body bytes that the executable route must return
// unchanged.
Bytes executable() {
  Bytes b(64, 0x90);
  b[0] = 'M';
  b[1] = 'Z';
  b[8] = 2;  // two header paragraphs: the body begins at 32
  b[9] = 0;
  return b;
}

// Palette entries are black, grey and blue, and every row is four bytes of 0x12, alternating
// entries 1 and 2. A height of zero or less builds no rows.
Bytes small_bitmap(std::int32_t width, std::int32_t height) {
  const std::vector<bmptest::Colour> palette = {{0, 0, 0, 0}, {0x80, 0x80, 0x80, 0}, {0xFF, 0, 0, 0}};
  return bmptest::bmp16(width, height, palette,
                        std::vector<Bytes>(static_cast<std::size_t>(height > 0 ? height : 0), Bytes(4, 0x12)));
}

}  // namespace

TEST(PrepareInput, TheFirstBytesAndTheItemChooseTheRoute) {
  const Bytes packed = {0x20, 0x00, '-', 'l', 'h', '5', '-', 0, 0};
  const Bytes plain = {'R', 'O', 'M', 0, 1, 2};
  const Bytes fullscreen = bmptest::bmp8(640, 480, 8, 0, bmptest::fullscreen_pixels());
  struct Case {
    const char* name;
    Bytes input;
    std::int32_t kind;
    Status status;
    Route route;
  };
  // A packed header keeps the plain route under any item shown, even the logo item. A bitmap takes
  // the 16-colour logo route under KIND_LOGO and item 13 alike, while KIND_LOGO256 refuses the
  // 16-colour bitmap.
  const Case cases[] = {
      {"packed", packed, optmix::KIND_SYS, Status::packed_input, Route::plain},
      {"packed bitmap name", packed, optmix::KIND_LOGO, Status::packed_input, Route::plain},
      {"plain", plain, 4, Status::ready, Route::plain},
      {"empty", {}, 4, Status::ready, Route::plain},
      {"executable", executable(), optmix::KIND_SYS, Status::ready, Route::executable},
      {"16-colour logo", small_bitmap(8, 2), optmix::KIND_LOGO, Status::ready, Route::logo},
      {"16-colour logo too wide", small_bitmap(641, 1), optmix::KIND_LOGO, Status::logo_too_large, Route::logo},
      {"a bitmap under another item is a 16-colour logo", small_bitmap(8, 2), 13, Status::ready, Route::logo},
      {"full-screen logo", fullscreen, optmix::KIND_LOGO256, Status::ready, Route::fullscreen_logo},
      {"full-screen logo of 16 colours", small_bitmap(8, 2), optmix::KIND_LOGO256, Status::invalid_fullscreen,
       Route::fullscreen_logo},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The palette flag stays clear here, since only the logo presets depend on it.
    const PreparedInput p = optmix::prepare_input(c.input, c.kind, false);
    EXPECT_EQ(p.status, c.status);
    EXPECT_EQ(p.route, c.route);
  }
}

TEST(PrepareInput, TheBytesToPackAreEachRoutesOwn) {
  const Bytes plain = {'R', 'O', 'M', 0, 1, 2};
  // A plain input passes through byte for byte.
  EXPECT_EQ(Bytes(optmix::prepare_input(plain, 4, false).bytes().begin(),
                  optmix::prepare_input(plain, 4, false).bytes().end()),
            plain);
  const Bytes exe = executable();
  // The executable route drops the two header paragraphs and keeps bytes 32 to 63.
  const PreparedInput body = optmix::prepare_input(exe, optmix::KIND_SYS, false);
  EXPECT_EQ(Bytes(body.bytes().begin(), body.bytes().end()), Bytes(exe.begin() + 32, exe.end()));

  // The 16-colour logo: the presets follow the item and the image's palette flag.
  const Bytes bmp = small_bitmap(8, 2);
  struct Case {
    std::int32_t kind;
    bool palette_flag;
    bool grey_blue, black_white;
  };
  // Under KIND_LOGO a clear flag gives black-and-white only and a set flag no preset. Under
  // KIND_EPA both presets apply whatever the flag.
  for (const Case c : {Case{optmix::KIND_LOGO, false, false, true}, Case{optmix::KIND_LOGO, true, false, false},
                       Case{optmix::KIND_EPA, true, true, true}, Case{optmix::KIND_EPA, false, true, true}}) {
    // The trace label is the item times ten plus the flag.
    SCOPED_TRACE(c.kind * 10 + c.palette_flag);
    const PreparedInput p = optmix::prepare_input(bmp, c.kind, c.palette_flag);
    Bytes expected;
    unsigned w = 0, h = 0;
    // The expected bytes come from the converter itself with the chosen presets, so this checks
    // only that the route passes the presets that match the item and flag.
    ASSERT_EQ(optmix::convert_logo_bitmap(bmp, c.grey_blue, c.black_white, expected, w, h),
              optmix::LogoStatus::converted);
    EXPECT_EQ(Bytes(p.bytes().begin(), p.bytes().end()), expected);
  }
}
