// The listing: for each region in use, in table order, a table of the modules chained
// from the region's start (number, item name, original size, space taken, stored name)
// and the region's space totals; after the totals of a region that holds a microcode
// module, the microcode table of that module.
//
// Invariants: nothing outside the window is read, no walk reads past its region's end
// for a free-space marker, and no module is counted or unpacked unless all of its bytes
// lie inside its region, so the length total never exceeds the region's space.  The
// image is never changed.  Within one region only the first microcode module is
// unpacked.
#include <algorithm>

#include "optmix/items.hpp"
#include "optmix/module.hpp"
#include "optmix/report.hpp"
#include "report/text_internal.hpp"

namespace optmix {

namespace {

using report_text::decimal;
using report_text::hex;
using report_text::left;

constexpr std::uint8_t ERASED = 0xFF;

// Keeps the first MICROCODE_KEPT_BYTES of what unpacking produces.
class KeepingSink final : public lzh::ByteSink {
 public:
  bool take(std::span<const std::uint8_t> piece) override {
    const std::size_t room = MICROCODE_KEPT_BYTES - bytes.size();
    bytes.insert(bytes.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(std::min(room, piece.size())));
    return true;
  }
  std::vector<std::uint8_t> bytes;
};

// The row of the module at `pos`.  The caller has checked that its fixed header fields
// and its stored name lie inside the window.
std::string row_text(std::span<const std::uint8_t> w, int number, std::uint32_t pos, std::uint32_t length) {
  const std::uint8_t* p = &w[pos];
  const auto type_id = static_cast<std::uint16_t>(read_le(p + HDR_TYPE_ID, 2));
  const std::uint32_t original = read_le(p + HDR_ORIGINAL_SIZE, 4);

  // Pieces are appended one by one (a literal on the left of + trips GCC 12's -Wrestrict).
  std::string text(" ");
  text.append(decimal(number, 2)).append(". ");
  const int item = find_item_by_type_id(type_id);
  if (item >= 0) {
    text.append(left(item_table[item].name, 16));
  } else {
    text.append("Other(").append(hex(type_id, 4)).append(":");
    text.append(hex(read_le(p + HDR_LOAD_OFFSET, 2), 4)).append(")");
  }
  text.append(" ").append(left(hex(original, 5).append("(").append(k_figure(original)).append("K)"), 15));
  text.append(" ").append(left(hex(length, 5).append("h(").append(k_figure(length)).append("K)"), 15));
  const auto* name = reinterpret_cast<const char*>(p + HDR_NAME);
  text.append(" ").append(name, std::find(name, name + p[HDR_NAME_LENGTH], '\0')).append("\n");
  return text;
}

std::string total_text(const char* label, std::uint32_t bytes) {
  std::string text(label);
  return text.append(hex(bytes, 5)).append("h(").append(k_figure(bytes)).append("K)\n");
}

// One region: its parts (a second part when its microcode module was unpacked).
void list_region(const Image& image, int row, lzh::Decoder& decoder, std::vector<ListingPart>& parts) {
  const Region& region = image.regions()[row];
  const std::span<const std::uint8_t> w = image.window();
  const std::uint16_t microcode = microcode_type_id();
  ListingPart* part = &parts.emplace_back();
  part->text.append("\n              ******** ").append(region.name).append(" ********\n\n");
  part->text += " No. Item-Name        Original-Size   Compressed-Size Original-File-Name \n";
  part->text += std::string(79, '=') + "\n";

  int number = 0;
  std::uint32_t total = 0;
  std::vector<std::uint8_t> microcode_bytes;
  bool microcode_found = false;
  for (ChainCursor c = image.chain(row);; c.next()) {
    const ChainStep& step = c.step();
    if (step.kind == ChainKind::end || step.kind == ChainKind::free_space) break;
    // A tail too short for a free-space marker ends the chain; it is damage unless erased.
    if (step.kind == ChainKind::short_tail) {
      if (!std::all_of(w.begin() + step.pos, w.begin() + c.bound(), [](std::uint8_t b) { return b == ERASED; }))
        part->text += "BIOS Invalid \n";
      break;
    }
    // A module gets its row when its header, name included, can be read; anything else
    // is damage, and the walk stops there.
    const std::size_t room = WINDOW_SIZE - step.pos;
    const bool listable =
        step.kind == ChainKind::module && room >= HDR_NAME && room >= HDR_NAME + w[step.pos + HDR_NAME_LENGTH];
    if (!listable) {
      part->text += "BIOS Invalid \n";
      break;
    }
    // The Compressed-Size figure is the module length in 32 bits, as the header gives it.
    const auto length = static_cast<std::uint32_t>(step.length);
    part->text += row_text(w, number, step.pos, length);
    // A module that runs past its region is damage: it is neither counted nor unpacked.
    if (!c.fits()) {
      part->text += "BIOS Invalid \n";
      break;
    }
    if (step.type_id == microcode && !microcode_found) {
      microcode_found = true;
      KeepingSink sink;
      part->microcode = unpack_module(decoder, w.subspan(step.pos, length), sink);
      microcode_bytes = std::move(sink.bytes);
      part = &parts.emplace_back();
    }
    ++number;
    total += length;
  }

  const std::uint32_t space = region.end - region.start;
  part->text += total_text("\n  Total compress code space  = ", space);
  part->text += total_text("  Total compressed code size = ", total);
  part->text += total_text("  Remain compress code space = ", space - total);
  if (microcode_found) part->text += microcode_table(microcode_bytes);
}

}  // namespace

std::string k_figure(std::uint32_t bytes) {
  // bytes / 1024 is exact in binary, but printf rounds an exact half to even
  // (0.125 -> "0.12"); whole hundredths in integers round every half up instead and
  // agree with "%.2f" everywhere else.
  const std::uint64_t hundredths = (std::uint64_t{bytes} * 100 + 512) / 1024;
  std::string text = decimal(static_cast<std::int64_t>(hundredths / 100));
  text.append(hundredths % 100 < 10 ? ".0" : ".");
  return text.append(decimal(static_cast<std::int64_t>(hundredths % 100)));
}

std::vector<ListingPart> list_combined_modules(const Image& image, lzh::Decoder& decoder) {
  std::vector<ListingPart> parts;
  for (int row = 0; row < REGION_COUNT; ++row)
    if (image.regions()[row].in_use()) list_region(image, row, decoder, parts);
  return parts;
}

}  // namespace optmix
