// The conversions an input goes through before it is packed: a 16-colour bitmap into the
// planar logo the BIOS shows, a 640 x 480 256-colour bitmap into the full-screen logo,
// an executable into its body, and the two ACPI inputs into one table.  Bytes in, bytes
// out; the inputs are untrusted.  Nothing here prints, touches a file or ends the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace optmix {

// The first bytes of an input that decide its route; bytes the input lacks read as 0.
struct InputPeek {
  static constexpr std::size_t SIZE = 48;
  std::uint8_t bytes[SIZE] = {};
  std::size_t length = 0;  // bytes the input has, up to SIZE

  explicit InputPeek(std::span<const std::uint8_t> input);
  bool is_packed() const { return bytes[2] == '-' && bytes[3] == 'l' && bytes[4] == 'h'; }  // "-lh" at 2-4
  bool is_bitmap() const { return bytes[0] == 'B' && bytes[1] == 'M'; }
  bool is_executable() const { return bytes[0] == 'M' && bytes[1] == 'Z'; }
  // Where the body of a DOS executable begins: its header paragraphs times 16.
  std::size_t body_offset() const { return static_cast<std::size_t>(bytes[8] | (bytes[9] << 8)) * 16; }
};

inline constexpr unsigned LOGO_MAX_WIDTH = 640;
inline constexpr unsigned LOGO_MAX_HEIGHT = 480;

enum class LogoStatus {
  converted,
  too_large,  // wider than 640 or higher than 480: nothing to pack
};

// Converts the 16-colour bitmap `bitmap` (bytes it does not hold read as 0) into the
// planar logo `logo` (replaced): "AWBM", width, height, rows of four bit planes top row
// first, "RGB " and 16 slot colours.  The colours take slots in the order they are first
// met; the presets fix slots 7 and 9 (grey, blue) and 0 and 15 (black, white).
// `width` and `height` receive the bitmap's, for a message.
LogoStatus convert_logo_bitmap(std::span<const std::uint8_t> bitmap, bool preset_grey_blue, bool preset_black_white,
                               std::vector<std::uint8_t>& logo, unsigned& width, unsigned& height);

// Prepares the 640 x 480 8-bit bitmap `bitmap` for the full-screen logo: its first 1078
// bytes (colours-used 0 stored as 256), then its rows turned top row first.  False, and
// `prepared` empty, when it is refused: not 640 x 480 at 8 bits, colours used above 256,
// or too short for its rows.
bool prepare_fullscreen_logo(std::span<const std::uint8_t> bitmap, std::vector<std::uint8_t>& prepared);

// The body of a DOS executable: everything from its header's end (empty when the header
// claims more than the file holds).
std::span<const std::uint8_t> executable_body(std::span<const std::uint8_t> executable);

// The merged ACPI table: the body of `executable` when it begins with "MZ", all of it
// otherwise, followed by all of `table`.
std::vector<std::uint8_t> merge_acpi_table(std::span<const std::uint8_t> executable,
                                           std::span<const std::uint8_t> table);

// What an input for an add becomes before it is packed, chosen by its first bytes in the
// order "-lh", "BM", "MZ" and by the item it is added under.
struct PreparedInput {
  enum class Status {
    ready,               // `bytes` are to be packed
    packed_input,        // it is already LZH-packed: refused
    logo_too_large,      // a 16-colour logo wider than 640 or higher than 480: refused
    invalid_fullscreen,  // not a 640 x 480 256-colour bitmap, for the full-screen logo
  };
  enum class Route { plain, logo, fullscreen_logo, executable };
  Status status = Status::ready;
  Route route = Route::plain;
  std::span<const std::uint8_t> input_part;  // plain and executable: what of the input is packed
  std::vector<std::uint8_t> converted;       // the logos: their converted bytes
  unsigned width = 0;                        // a 16-colour logo's size, for a message
  unsigned height = 0;

  // The bytes to pack.
  std::span<const std::uint8_t> bytes() const {
    return route == Route::logo || route == Route::fullscreen_logo ? std::span<const std::uint8_t>(converted)
                                                                   : input_part;
  }
};

// Prepares `input` for an add under an item of kind `item_kind` (items.hpp): a bitmap
// becomes the full-screen logo for KIND_LOGO256, else the 16-colour logo (the EPA's
// presets for KIND_EPA, black and white preset when the image's `logo_palette_flag` is
// 0); an executable gives its body; anything else is packed as it is.  The result may
// point into `input`, which must outlive it.
PreparedInput prepare_input(std::span<const std::uint8_t> input, std::int32_t item_kind, bool logo_palette_flag);

}  // namespace optmix
