// Changing the regions: inserting a packed module (replacing a module of the same type
// id, appending at the free-space marker, growing the packed-map region downwards) and
// releasing modules.
//
// Invariants:
// - Every window access lies in [0, WINDOW_SIZE); lengths read from modules are compared
//   with the room left (`length > end - pos`) in 64 bits, never added to 32-bit fields.
// - A chain position is examined only where its packed-size field lies inside the walk's
//   bound (the region end, or the window top for the packed-map region walking past its
//   end); fewer bytes before the bound are a tail that ends the chain.  A module that
//   runs past that bound ends the usable chain.
// - The modules after a removed one are moved as their lengths lead, whatever their
//   method bytes; when a length would carry the chain past the region end, nothing moves.
// - A damaged region (reaching outside the image's bytes, or overlapping an area-map
//   record or another region in use) is never changed.
// - An operation that refuses leaves the window exactly as it was: every check comes
//   before the first byte is changed.
// - Moved modules keep their sum bytes; the bytes from the chain end to the region end
//   are 0xFF after every change.
#include <algorithm>
#include <cstring>

#include "optmix/image.hpp"
#include "optmix/module.hpp"

namespace optmix {

namespace {

constexpr int PACKED_MAP_ROW = 2;                     // main region 0
constexpr std::size_t TYPE_ID_END = HDR_TYPE_ID + 2;  // a module header holds the type id
constexpr std::uint8_t ERASED = 0xFF;

// Follows the chain from `pos` as its lengths lead, whatever the method bytes, to its end
// inside [pos, end): the free-space marker, the region end, or a tail too short for a
// marker.  False when a length would carry it past `end`.
bool find_chain_end(std::span<const std::uint8_t> w, std::uint64_t pos, std::uint32_t end, std::uint32_t& chain_end) {
  ChainCursor c(w, static_cast<std::uint32_t>(std::min<std::uint64_t>(pos, end)), end);
  for (; c.step().kind == ChainKind::module || c.step().kind == ChainKind::invalid; c.next())
    if (!c.fits()) return false;
  chain_end = c.step().pos;
  return true;
}

// The packed-module file's fields (untrusted: they may lie).
struct NewModule {
  std::uint32_t packed_size = 0;
  std::uint64_t length = 0;   // in a region: H + packed size + 4
  bool recognisable = false;  // "-lh" at bytes 2 to 4 and a header that holds the type id
  bool whole = false;         // the file holds the length - 1 bytes that go into the region
};

bool read_new_module(std::span<const std::uint8_t> file, NewModule& module) {
  if (file.size() < CHAIN_FIELDS_BYTES) return false;
  const unsigned h = file[HDR_SIZE];
  module.packed_size = read_le(&file[HDR_PACKED_SIZE], 4);
  module.length = std::uint64_t{h} + module.packed_size + MODULE_TRAILER_BYTES;
  module.recognisable = std::memcmp(&file[HDR_METHOD], "-lh", 3) == 0 && h + 2 >= TYPE_ID_END;
  module.whole = file.size() >= module.length - 1;
  return true;
}

}  // namespace

bool Image::grows_downwards(int row) const { return maps_.packed_map && row == PACKED_MAP_ROW; }

void Image::close_gap(std::uint32_t pos, std::uint32_t length, std::uint32_t region_end) {
  if (window_.size() != WINDOW_SIZE || region_end > WINDOW_SIZE || pos > region_end || length > region_end - pos)
    return;
  std::uint8_t* w = window_.data();
  std::uint64_t moved = 0;
  for (;;) {
    const std::uint64_t next = std::uint64_t{pos} + length + moved;
    const ChainCursor c(window_, static_cast<std::uint32_t>(next), region_end);
    const ChainKind kind = c.step().kind;
    if ((kind != ChainKind::module && kind != ChainKind::invalid) || !c.fits()) break;
    std::memmove(w + pos + moved, w + next, static_cast<std::size_t>(c.step().length));
    moved += c.step().length;
  }
  std::memset(w + pos + moved, ERASED, static_cast<std::size_t>(region_end - pos - moved));
}

bool Image::plan_append(int row, std::uint64_t pos, std::uint64_t length, Placement& plan) const {
  const Region& r = regions_[row];
  const std::uint32_t start = r.start;
  const std::uint32_t end = r.end;
  if (pos <= end && length <= end - pos) {
    plan = Placement{static_cast<std::uint32_t>(pos), 0};
    return true;
  }
  if (!grows_downwards(row)) return false;
  // A chain that ran past the region end would be cut by moving [start, end).
  if (pos > end) return false;
  const std::uint64_t growth = pos + length - end;
  const std::uint32_t image_base = WINDOW_SIZE - size_;
  // The region moves down over the growth bytes below it, and the image grows at its
  // front by as many: only a region that begins at the image's first byte may grow, or
  // the move would overwrite image bytes and the file would gain bytes from below it.
  if (start != image_base) return false;
  if (growth > start || growth > WINDOW_SIZE - size_) return false;
  const std::uint32_t field_at = maps_.packed_map_start_field;
  if (field_at > WINDOW_SIZE - 4) return false;
  if (field_at + 4 > start - growth && field_at < end) return false;  // the field would move
  if (read_le(&window_[field_at], 4) <= growth) return false;         // start field 0 or below
  plan = Placement{static_cast<std::uint32_t>(pos - growth), static_cast<std::uint32_t>(growth)};
  return true;
}

void Image::place_module(int row, const Placement& plan, std::span<const std::uint8_t> bytes) {
  std::uint8_t* w = window_.data();
  Region& r = regions_[row];
  if (plan.growth > 0) {
    const std::uint32_t h = plan.growth;
    std::memmove(w + r.start - h, w + r.start, r.end - r.start);
    std::memset(w + r.end - h, ERASED, h);
    size_ += h;
    r.start -= h;
    const std::uint32_t field = maps_.packed_map_start_field;
    write_le(w + field, 4, read_le(w + field, 4) - h);
  }
  std::memcpy(w + plan.pos, bytes.data(), bytes.size());
  w[plan.pos + bytes.size()] = byte_sum(bytes);
}

// 0: placed in region `row`; -1: this region did not take it (unchanged).
int Image::insert_into_region(int row, std::span<const std::uint8_t> module, std::uint16_t type_id,
                              InsertResult& result) {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  if (!row_bounds(row, start, end)) return -1;
  auto invalid = [&] {
    result.events.push_back(InsertEvent{InsertEvent::Kind::region_invalid, row});
    return -1;
  };
  if (region_damaged(row)) return invalid();

  // Appends the module at the chain end `pos`, after `removed` (pos, length) is taken out.
  auto append = [&](std::uint64_t pos, std::uint32_t removed_pos, std::uint64_t removed_length) {
    NewModule m;
    if (!read_new_module(module, m)) return -1;
    if (removed_length > 0 && m.packed_size == FREE_SPACE_MARKER) return invalid();
    Placement plan;
    if (!plan_append(row, pos - removed_length, m.length, plan) || !m.recognisable || !m.whole) return -1;
    if (removed_length > 0) {
      // The stored name of the module removed, within its header.
      const std::uint8_t* old = window_.data() + removed_pos;
      const std::size_t room = std::min<std::size_t>(old[HDR_SIZE] + 2u, removed_length);
      const std::size_t n = room > HDR_NAME ? std::min<std::size_t>(old[HDR_NAME_LENGTH], room - HDR_NAME) : 0;
      const auto* name = reinterpret_cast<const char*>(old + HDR_NAME);
      result.replaced_name.assign(name, std::find(name, name + n, '\0'));
      close_gap(removed_pos, static_cast<std::uint32_t>(removed_length), end);
    }
    place_module(row, plan, module.first(static_cast<std::size_t>(m.length - 1)));
    result.outcome = InsertOutcome::inserted;
    result.row = row;
    result.replaced = removed_length > 0;
    result.position = plan.pos;
    return 0;
  };

  const bool grows = grows_downwards(row);
  ChainCursor c(window_, start, grows ? WINDOW_SIZE : end);
  for (;;) {
    const std::uint64_t pos = c.step().pos;
    if (pos >= end && !grows) return -1;
    // A tail too short for a marker ends the chain: nothing is taken there, except by the
    // region that grows, which takes the module at an erased tail.
    if (pos < end && end - pos < CHAIN_FIELDS_BYTES) {
      if (!grows) return -1;
      if (!std::all_of(window_.begin() + static_cast<std::ptrdiff_t>(pos), window_.begin() + end,
                       [](std::uint8_t b) { return b == ERASED; }))
        return invalid();
      return append(pos, 0, 0);
    }
    switch (c.step().kind) {
      case ChainKind::end:
      case ChainKind::short_tail: return -1;
      case ChainKind::free_space: return append(pos, 0, 0);
      case ChainKind::invalid: return invalid();
      case ChainKind::module: break;
    }
    if (c.step().type_id == type_id) {
      // Replacement: the chain after the old module must lead to its end inside the region.
      const std::uint64_t length = c.step().length;
      std::uint32_t chain_end = 0;
      if (pos >= end || length > end - pos || !find_chain_end(window_, pos + length, end, chain_end)) return invalid();
      return append(chain_end, static_cast<std::uint32_t>(pos), length);
    }
    if (!c.fits()) return -1;  // the next position lies past the bound
    c.next();
  }
}

InsertResult Image::insert_module(std::span<const std::uint8_t> module, std::uint16_t type_id, RegionGroup group) {
  InsertResult result;
  for (int row = 0; row < REGION_COUNT; ++row) {
    if (!regions_[row].in_use() || regions_[row].group != group) continue;
    if (insert_into_region(row, module, type_id, result) == 0) break;
  }
  return result;
}

bool Image::release_from_region(int row, std::uint16_t type_id) {
  if (region_damaged(row)) return false;
  const std::optional<FoundModule> found = find_in_region(row, type_id);
  if (!found) return false;
  // The lengths after it must lead to the chain's end inside the region, or moving the
  // modules would carry bytes from beyond it.
  const std::uint32_t end = regions_[row].end;
  std::uint32_t chain_end = 0;
  if (!find_chain_end(window_, std::uint64_t{found->pos} + found->length, end, chain_end)) return false;
  close_gap(found->pos, found->length, end);
  return true;
}

bool Image::release_module(std::uint16_t type_id, RegionGroup group) {
  bool released = false;
  for (int row = 0; row < REGION_COUNT; ++row) {
    if (!regions_[row].in_use() || regions_[row].group != group) continue;
    if (release_from_region(row, type_id)) released = true;
  }
  return released;
}

RebuildStatus Image::rebuild_chain(int row, std::size_t keep, std::span<const std::vector<std::uint8_t>> modules) {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  if (row < 0 || row >= REGION_COUNT || !row_bounds(row, start, end)) return RebuildStatus::no_space;
  if (region_damaged(row)) return RebuildStatus::damaged;
  // Where the kept modules end: each whole inside the region.
  ChainCursor c(window_, start, end);
  for (std::size_t k = 0; k < keep; ++k, c.next())
    if (c.step().kind != ChainKind::module || !c.fits()) return RebuildStatus::broken;
  std::uint64_t at = c.step().pos;
  // Every check before the first byte changes: each module whole, all of them inside.
  std::vector<std::uint32_t> lengths;
  for (const std::vector<std::uint8_t>& m : modules) {
    NewModule fields;
    if (!read_new_module(m, fields) || !fields.recognisable || !fields.whole || fields.packed_size == FREE_SPACE_MARKER)
      return RebuildStatus::invalid;
    if (fields.length > end - at) return RebuildStatus::no_space;
    at += fields.length;
    lengths.push_back(static_cast<std::uint32_t>(fields.length));
  }
  std::uint8_t* w = window_.data();
  std::uint32_t pos = c.step().pos;
  for (std::size_t i = 0; i < modules.size(); ++i) {
    const auto body = std::span<const std::uint8_t>(modules[i]).first(lengths[i] - 1);
    std::copy(body.begin(), body.end(), w + pos);
    w[pos + body.size()] = byte_sum(body);
    pos += lengths[i];
  }
  std::memset(w + pos, ERASED, end - pos);
  return RebuildStatus::rebuilt;
}

}  // namespace optmix
