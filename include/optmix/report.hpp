// The reports: the combined-module listing of an image, region by region, with the
// space used and left, and the microcode table of the first microcode module of each
// region.  Reports are text: the caller decides where it goes.  Nothing here prints,
// touches a file or ends the process.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "optmix/image.hpp"
#include "optmix/lzh.hpp"
#include "optmix/module.hpp"

namespace optmix {

// One stretch of the listing: text, then (for the first microcode module of a region)
// what unpacking that module gave, which the caller reports before the next part.  A
// caller that ends on an unpacking result prints no later part.
struct ListingPart {
  std::string text;
  std::optional<UnpackResult> microcode;
};

// The listing of every region in use, in table order: a heading, one row per module
// chained from the region's start (number, item name, original size, space taken,
// stored name), the space totals, and after the totals of a region that holds a
// microcode module its microcode table.  The walk of a region ends at the free-space
// marker or its end; silently at an erased tail too short for a marker; with
// "BIOS Invalid " before the totals at a tail that is not erased, at a position that is
// neither free space nor a module, or at a header that reaches past the window; and
// with "BIOS Invalid " after the row of a module that runs past its region (its sizes
// shown as stored; the totals count only the modules before it).  The image is
// untrusted; the microcode module is unpacked with `decoder` (at most
// MICROCODE_KEPT_BYTES of it are kept for the table).
std::vector<ListingPart> list_combined_modules(const Image& image, lzh::Decoder& decoder);

inline constexpr std::size_t MICROCODE_KEPT_BYTES = 64u << 20;

// One update of a microcode module, as the table shows it.
struct MicrocodeCell {
  std::uint8_t flags = 0;       // processor flags
  std::uint8_t revision = 0;    // update revision
  std::uint16_t signature = 0;  // processor signature, low 16 bits
};

// The updates of an unpacked microcode module (untrusted), in table order: the offset
// table from byte 8 on, ended by an entry 0xFFFF or where an entry or an update header
// would lie past the bytes.
std::vector<MicrocodeCell> microcode_cells(std::span<const std::uint8_t> unpacked);

// The microcode table of an unpacked microcode module (untrusted): three heading lines
// and one cell per update, four cells to a line joined by "  |  ", the last unfinished
// line without a line break.  The table ends at an offset entry 0xFFFF or where an
// entry or an update header would lie past the bytes.
std::string microcode_table(std::span<const std::uint8_t> unpacked);

// The K figure of a byte count: bytes / 1024 with two decimals, a value exactly halfway
// between two hundredths rounded up (0x80 bytes give "0.13").
std::string k_figure(std::uint32_t bytes);

}  // namespace optmix
