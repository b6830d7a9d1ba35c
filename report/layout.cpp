// The layout of an image as data: the listing's walk of every region in use, with each
// module unpacked in memory (its original bytes hashed, not kept, except the microcode
// the listing would show) and every problem gathered on the way.
//
// Invariants: the walk is the listing's, position by position, so every figure (rows,
// sizes, totals) is the listing's; nothing outside the window is read; a module is
// unpacked only when all of its bytes lie inside its region; the image is never changed.
#include <algorithm>

#include "optmix/items.hpp"
#include "optmix/layout.hpp"
#include "report/text_internal.hpp"

namespace optmix {

namespace {

// Value of an erased byte; a short tail is clean only when every one of its bytes has it.
constexpr std::uint8_t ERASED = 0xFF;

// Hashes every piece, and keeps the first MICROCODE_KEPT_BYTES when asked to.
class DigestSink final : public lzh::ByteSink {
 public:
  explicit DigestSink(bool keep) : keep_(keep) {}
  // Every piece is hashed whole, but only what fits in the remaining room is kept, so kept never
  // grows past MICROCODE_KEPT_BYTES. Returning true means the sink never stops unpacking.
  bool take(std::span<const std::uint8_t> piece) override {
    hasher.update(piece);
    if (keep_) {
      const std::size_t room = MICROCODE_KEPT_BYTES - kept.size();
      kept.insert(kept.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(std::min(room, piece.size())));
    }
    return true;
  }
  Sha256Hasher hasher;
  std::vector<std::uint8_t> kept;

 private:
  bool keep_;
};

// Walks one region's chain per call, appending the region, its modules and its problems to
// layout_. problem() files each problem under the region being walked, so region() must register
// that region before reporting anything.
class Walker {
 public:
  Walker(const Image& image, lzh::Decoder& decoder, Layout& layout)
      : image_(image), decoder_(decoder), layout_(layout), w_(image.window()) {}

  void region(int row) {
    const Region& r = image_.regions()[row];
    LayoutRegion entry;
    entry.row = row;
    entry.group = r.group;
    // The index is the row's parity: rows 0 and 1 give 0 and 1, and rows 2 and 3 again give 0 and
    // 1.
    entry.index = row % 2;
    entry.name = r.name;
    entry.start = r.start;
    entry.end = r.end;
    const RegionDamage damage = image_.region_damage(row);
    entry.damaged = damage != RegionDamage::none;
    // region_ must point at the new entry before the damage problem below, because problem() files
    // every problem under regions[region_].
    region_ = static_cast<int>(layout_.regions.size());
    layout_.regions.push_back(entry);
    if (damage != RegionDamage::none)
      problem(damage == RegionDamage::outside_image ? ProblemKind::region_outside_image : ProblemKind::region_overlaps,
              row, r.start, -1);

    std::uint32_t total = 0;
    int number = 0;
    bool microcode_found = false;
    for (ChainCursor c = image_.chain(row);; c.next()) {
      const ChainStep& step = c.step();
      if (step.kind == ChainKind::end || step.kind == ChainKind::free_space) break;
      if (step.kind == ChainKind::short_tail) {
        // A tail too short for a free-space marker ends the walk; it is a problem only when some
        // byte from its start to the cursor's bound is not erased.
        if (!std::all_of(w_.begin() + step.pos, w_.begin() + c.bound(), [](std::uint8_t b) { return b == ERASED; }))
          problem(ProblemKind::tail_not_erased, row, step.pos, -1);
        break;
      }
      // room is what the window holds from this position on. The size test comes first, so the
      // name-length byte is read only once the fixed header up to the name lies in the window;
      // then the stored name must fit as well.
      const std::size_t room = WINDOW_SIZE - step.pos;
      const bool listable =
          step.kind == ChainKind::module && room >= HDR_NAME && room >= HDR_NAME + w_[step.pos + HDR_NAME_LENGTH];
      // A header running past the window, or a step that is neither a module nor free space, stops
      // the walk without recording a module.
      if (!listable) {
        problem(step.kind == ChainKind::module ? ProblemKind::header_past_window : ProblemKind::chain_invalid, row,
                step.pos, -1);
        break;
      }
      // The module is recorded before the fit test, so a module that runs past its region still
      // gets its row and its problem, but it is neither unpacked nor counted.
      const int index = module(row, number, step);
      if (!c.fits()) {
        problem(ProblemKind::module_past_region, row, step.pos, index);
        break;
      }
      // Only the first microcode module of a region keeps its leading bytes for the microcode
      // table; later ones are unpacked and hashed like any other module.
      const bool first_microcode = step.type_id == microcode_type_id() && !microcode_found;
      microcode_found = microcode_found || first_microcode;
      unpack(index, w_.subspan(step.pos, static_cast<std::size_t>(step.length)), first_microcode);
      ++number;
      total += static_cast<std::uint32_t>(step.length);
    }
    // entry was copied into the vector, so the totals go to the stored element. used counts only
    // modules that fit, and free is the rest: a 0x10000-byte region with modules of 0x4000 and
    // 0x3000 gives used 0x7000 and free 0x9000.
    LayoutRegion& done = layout_.regions[static_cast<std::size_t>(region_)];
    done.used = total;
    done.free = (r.end - r.start) - total;
  }

 private:
  const Image& image_;
  lzh::Decoder& decoder_;
  Layout& layout_;
  std::span<const std::uint8_t> w_;
  int region_ = -1;

  // Appends the problem to the layout's list and files its index under the current region and,
  // when module is not -1, under that module too.
  void problem(ProblemKind kind, int row, std::uint32_t offset, int module) {
    const int index = static_cast<int>(layout_.problems.size());
    layout_.problems.push_back(Problem{kind, row, offset, module});
    layout_.regions[static_cast<std::size_t>(region_)].problems.push_back(index);
    if (module >= 0) layout_.modules[static_cast<std::size_t>(module)].problems.push_back(index);
  }

  // The module's row of the listing as data (the caller has checked that its header,
  // name included, lies in the window).  Returns its index.
  int module(int row, int number, const ChainStep& step) {
    const std::uint8_t* p = &w_[step.pos];
    LayoutModule m;
    m.row = row;
    m.position = number;
    m.offset = step.pos;
    m.type_id = step.type_id;
    // The segment is the type id itself and the offset comes from the header; together they form
    // the Other(...) name of an item the table does not know.
    m.load.segment = step.type_id;
    m.load.offset = static_cast<std::uint16_t>(read_le(p + HDR_LOAD_OFFSET, 2));
    const int item = find_item_by_type_id(step.type_id);
    m.item = item >= 0
                 ? std::string(item_table[item].name)
                 : "Other(" + report_text::hex(m.load.segment, 4) + ":" + report_text::hex(m.load.offset, 4) + ")";
    m.method.assign(reinterpret_cast<const char*>(p + HDR_METHOD), 5);
    // The stored header size leaves out two bytes, so 2 is added: a stored 0x25 gives 0x27.
    m.header_size = p[HDR_SIZE] + 2u;
    m.packed_size = read_le(p + HDR_PACKED_SIZE, 4);
    m.original_size = read_le(p + HDR_ORIGINAL_SIZE, 4);
    m.length = static_cast<std::uint32_t>(step.length);
    const auto* name = reinterpret_cast<const char*>(p + HDR_NAME);
    // The stored name runs for the count in the name-length byte and is cut at the first NUL if
    // one comes earlier.
    m.stored_name.assign(name, std::find(name, name + p[HDR_NAME_LENGTH], '\0'));
    layout_.modules.push_back(std::move(m));
    return static_cast<int>(layout_.modules.size()) - 1;
  }

  // Unpacks a module that lies whole in its region, with every check the format has.
  void unpack(int index, std::span<const std::uint8_t> bytes, bool microcode) {
    LayoutModule& m = layout_.modules[static_cast<std::size_t>(index)];
    // The module's last byte must equal the byte sum of every byte before it.
    m.sum_byte_ok = byte_sum(bytes.first(bytes.size() - 1)) == bytes.back();
    DigestSink sink(microcode);
    const UnpackResult result = unpack_module(decoder_, bytes, sink);
    // header_sum_ok is false only on a header sum error, so it stays true for a module with no
    // header or an unknown method; crc_ok needs a full unpack.
    m.header_sum_ok = result.status != UnpackStatus::sum_error;
    m.crc_ok = result.status == UnpackStatus::unpacked && result.crc_ok;
    const int row = m.row;
    const std::uint32_t offset = m.offset;
    auto found = [&](ProblemKind kind) { problem(kind, row, offset, index); };
    switch (result.status) {
      case UnpackStatus::unpacked:
        // The hash is kept for any module that unpacked, even when its data ran out or its CRC is
        // wrong; on every other status sha256 stays empty.
        m.sha256 = sink.hasher.finish();
        // Running out is reported instead of a CRC mismatch, so at most one of the two is filed.
        if (result.ran_out)
          found(ProblemKind::ran_out);
        else if (!result.crc_ok)
          found(ProblemKind::crc_mismatch);
        break;
      case UnpackStatus::no_header: found(ProblemKind::no_header); break;
      case UnpackStatus::sum_error: found(ProblemKind::header_sum); break;
      case UnpackStatus::unknown_method: found(ProblemKind::unknown_method); break;
      case UnpackStatus::short_stored: found(ProblemKind::short_stored); break;
      case UnpackStatus::bad_table: found(ProblemKind::bad_table); break;
      case UnpackStatus::stopped: break;  // the sink never refuses
    }
    // Checked apart from the unpack status, so one module can carry two problems.
    if (!m.sum_byte_ok) found(ProblemKind::sum_byte);
    // The table is read from whatever bytes were kept, so a failed unpack can give fewer cells or
    // none.
    if (microcode)
      for (const MicrocodeCell& cell : microcode_cells(sink.kept))
        layout_.microcode.push_back(MicrocodeUpdate{m.row, index, cell});
  }
};

}  // namespace

// A value outside the listed enumerators gives "unknown".
const char* problem_name(ProblemKind kind) {
  switch (kind) {
    case ProblemKind::region_outside_image: return "region_outside_image";
    case ProblemKind::region_overlaps: return "region_overlaps";
    case ProblemKind::chain_invalid: return "chain_invalid";
    case ProblemKind::header_past_window: return "header_past_window";
    case ProblemKind::module_past_region: return "module_past_region";
    case ProblemKind::tail_not_erased: return "tail_not_erased";
    case ProblemKind::header_sum: return "header_sum";
    case ProblemKind::sum_byte: return "sum_byte";
    case ProblemKind::unknown_method: return "unknown_method";
    case ProblemKind::no_header: return "no_header";
    case ProblemKind::bad_table: return "bad_table";
    case ProblemKind::short_stored: return "short_stored";
    case ProblemKind::ran_out: return "ran_out";
    case ProblemKind::crc_mismatch: return "crc_mismatch";
  }
  return "unknown";
}

Layout describe_image(const Image& image, lzh::Decoder& decoder) {
  Layout layout;
  layout.image_size = image.size();
  const AreaMaps& maps = image.maps();
  // A zero offset means the map is absent. Maps are listed boot, marker, main, then the packed map
  // at its fixed record offset.
  if (maps.boot_map_at != 0) layout.maps.push_back(LayoutMap{"boot", maps.boot_map_at});
  if (maps.marker_at != 0) layout.maps.push_back(LayoutMap{"marker", maps.marker_at});
  if (maps.main_map_at != 0) layout.maps.push_back(LayoutMap{"main", maps.main_map_at});
  if (maps.packed_map) layout.maps.push_back(LayoutMap{"packed", PACK_MAP_RECORD_AT});
  Walker walker(image, decoder, layout);
  // Regions are walked in table order and only when in use, so layout.regions holds one entry per
  // in-use row, in ascending row order.
  for (int row = 0; row < REGION_COUNT; ++row)
    if (image.regions()[row].in_use()) walker.region(row);
  return layout;
}

// Each line has the region name, ": at ", the offset in five hex digits and "h", then ", module
// <position> (<item>)" when the problem is tied to a module, then ": " and the description.
std::vector<std::string> problem_lines(const Layout& layout) {
  std::vector<std::string> lines;
  for (const Problem& p : layout.problems) {
    std::string line;
    // Each walked row appears once, so the last match is the only match; a row that was not walked
    // leaves the name empty.
    for (const LayoutRegion& r : layout.regions)
      if (r.row == p.row) line = r.name;
    line.append(": at ").append(report_text::hex(p.offset, 5)).append("h");
    if (p.module >= 0) {
      const LayoutModule& m = layout.modules[static_cast<std::size_t>(p.module)];
      line.append(", module ").append(report_text::decimal(m.position)).append(" (").append(m.item).append(")");
    }
    line.append(": ");
    switch (p.kind) {
      case ProblemKind::region_outside_image: line.append("the region reaches outside the image"); break;
      case ProblemKind::region_overlaps: line.append("the region overlaps an area map or another region"); break;
      case ProblemKind::chain_invalid: line.append("neither a module nor free space"); break;
      case ProblemKind::header_past_window: line.append("a module header runs past the end of the image"); break;
      case ProblemKind::module_past_region: line.append("the module runs past the region's end"); break;
      case ProblemKind::tail_not_erased: line.append("the bytes after the chain are not erased"); break;
      case ProblemKind::header_sum: line.append("header sum error"); break;
      case ProblemKind::sum_byte: line.append("the module's sum byte does not match its bytes"); break;
      case ProblemKind::unknown_method: line.append("unknown method"); break;
      case ProblemKind::no_header: line.append("no module header"); break;
      case ProblemKind::bad_table: line.append("bad table in the packed data"); break;
      case ProblemKind::short_stored: line.append("the stored data is shorter than its original size"); break;
      case ProblemKind::ran_out: line.append("the packed data ends before the original size"); break;
      case ProblemKind::crc_mismatch: line.append("CRC error"); break;
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

}  // namespace optmix
