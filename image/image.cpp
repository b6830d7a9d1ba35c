// Loading an image into the 1 MiB window and identifying it by its area maps; the region
// table; the chain cursor; finding a module.
//
// Invariants: the window is WINDOW_SIZE bytes and zero below the image; the image's last
// byte is at window offset 0xFFFFF; every map search tests a candidate only where its
// whole record lies inside the window; region bounds are masked to 20 bits; no read
// leaves the window.
#include <algorithm>
#include <cstring>
#include <string_view>

#include "optmix/image.hpp"
#include "optmix/module.hpp"

namespace optmix {

namespace {

constexpr char REGION_NAMES[REGION_COUNT][32] = {
    "BootBlock option rom region 0",
    "BootBlock option rom region 1",
    "Main BIOS option rom region 0",
    "Main BIOS option rom region 1",
};
constexpr RegionGroup REGION_GROUPS[REGION_COUNT] = {RegionGroup::boot, RegionGroup::boot, RegionGroup::main,
                                                     RegionGroup::main};

constexpr char BOOT_MAP_SIGNATURE[] = "VELK_BROMMAP";
constexpr char MAIN_MAP_SIGNATURE[] = "VELK_NROMMAP";
constexpr char PACK_MAP_SIGNATURE[] = "VELK_PACKMAP";
constexpr char KERNEL_MARKER[] = "= Pelix Decompression Bios =";
static_assert(sizeof KERNEL_MARKER - 1 == KERNEL_MARKER_RECORD);

constexpr std::uint32_t SEARCH_START = 0xE0000;  // the window's top 128 KiB
constexpr std::uint32_t BOOT_MAP_SEARCH_START = SEARCH_START + 0x2710;
constexpr std::uint32_t LAST_CANDIDATE = 0xFFFF0;
constexpr std::uint32_t PACK_MAP_START_FIELD = 0xFFFF0;
constexpr std::uint32_t BOOT_ONLY_FLAG = 0x10000;

// True when [pos, pos + length) lies inside the window.
bool window_has(std::uint64_t pos, std::uint64_t length) { return pos <= WINDOW_SIZE && length <= WINDOW_SIZE - pos; }

// A little-endian read; the caller has checked window_has(pos, 4).
std::uint32_t le32(std::span<const std::uint8_t> w, std::uint32_t pos) { return read_le(&w[pos], 4); }

bool matches_at(std::span<const std::uint8_t> w, std::uint32_t pos, std::string_view signature) {
  return window_has(pos, signature.size()) && std::memcmp(&w[pos], signature.data(), signature.size()) == 0;
}

// First candidate pos = first, first + 16, ... <= LAST_CANDIDATE whose whole record of
// `record` bytes lies in the window and starts with `signature`; 0 when none.
std::uint32_t search(std::span<const std::uint8_t> w, std::uint32_t first, std::string_view signature,
                     std::uint32_t record) {
  // Most candidates differ in their first four bytes: those are compared as one word.
  std::uint32_t head = 0;
  std::memcpy(&head, signature.data(), 4);
  for (std::uint32_t pos = first; pos <= LAST_CANDIDATE; pos += 16) {
    if (!window_has(pos, record)) break;
    std::uint32_t here = 0;
    std::memcpy(&here, &w[pos], 4);
    if (here == head && matches_at(w, pos, signature)) return pos;
  }
  return 0;
}

// Fills the raw region bounds from the area maps; false when they do not identify the
// image.
bool find_area_maps(std::span<const std::uint8_t> w, std::array<Region, REGION_COUNT>& regions, AreaMaps& maps) {
  // Boot-block map.
  if (const std::uint32_t at = search(w, BOOT_MAP_SEARCH_START, BOOT_MAP_SIGNATURE, BOOT_MAP_RECORD)) {
    maps.boot_map_at = at;
    maps.boot_only = (le32(w, at + 12) & BOOT_ONLY_FLAG) != 0;
    regions[0].start = le32(w, at + 20);
    regions[0].end = le32(w, at + 24);
    regions[1].start = le32(w, at + 28);
    regions[1].end = le32(w, at + 32);
  }
  if (maps.boot_only) return true;

  // Main map, only at or after the kernel marker.
  if (const std::uint32_t marker = search(w, SEARCH_START, KERNEL_MARKER, KERNEL_MARKER_RECORD)) {
    maps.marker_at = marker;
    if (const std::uint32_t at = search(w, marker, MAIN_MAP_SIGNATURE, MAIN_MAP_RECORD)) {
      maps.main_map_at = at;
      regions[2].start = le32(w, at + 16);
      regions[2].end = le32(w, at + 20);
      regions[3].start = le32(w, at + 24);
      regions[3].end = le32(w, at + 28);
    }
  }
  if (regions[2].start != 0) return regions[2].end != 0;
  if (regions[2].end != 0) return false;

  // Packed map in the image's last 32 bytes.
  if (matches_at(w, PACK_MAP_RECORD_AT, PACK_MAP_SIGNATURE)) {
    regions[2].start = le32(w, PACK_MAP_START_FIELD);
    regions[2].end = le32(w, PACK_MAP_START_FIELD + 4);
    regions[3].start = regions[3].end = 0;
    maps.packed_map = true;
    maps.packed_map_start_field = PACK_MAP_START_FIELD;
  }
  return regions[2].start != 0 && regions[2].end != 0;
}

}  // namespace

LoadStatus Image::load(std::span<const std::uint8_t> file, Image& image) {
  if (file.size() > WINDOW_SIZE) return LoadStatus::too_large;
  Image loaded;
  const std::span<std::uint8_t> top = loaded.prepare_load(static_cast<std::uint32_t>(file.size()));
  std::copy(file.begin(), file.end(), top.begin());
  const LoadStatus status = loaded.finish_load();
  if (status == LoadStatus::loaded) image = std::move(loaded);
  return status;
}

std::span<std::uint8_t> Image::prepare_load(std::uint32_t size) {
  size_ = std::min(size, WINDOW_SIZE);
  regions_ = {};
  maps_ = AreaMaps{};
  window_.resize(WINDOW_SIZE);
  std::fill(window_.begin(), window_.begin() + (WINDOW_SIZE - size_), std::uint8_t{0});
  return std::span<std::uint8_t>(window_).subspan(WINDOW_SIZE - size_);
}

LoadStatus Image::finish_load() {
  for (int row = 0; row < REGION_COUNT; ++row) {
    regions_[row].name = REGION_NAMES[row];
    regions_[row].group = REGION_GROUPS[row];
  }
  if (!find_area_maps(window_, regions_, maps_)) return LoadStatus::unknown_maps;
  for (Region& r : regions_) {
    r.start &= WINDOW_MASK;
    r.end &= WINDOW_MASK;
  }
  return LoadStatus::loaded;
}

std::span<const std::uint8_t> Image::file_bytes() const {
  if (window_.size() != WINDOW_SIZE) return {};  // nothing loaded
  return std::span<const std::uint8_t>(window_).subspan(WINDOW_SIZE - size_);
}

bool Image::region_damaged(int row) const { return region_damage(row) != RegionDamage::none; }

RegionDamage Image::region_damage(int row) const {
  if (row < 0 || row >= REGION_COUNT || !regions_[row].in_use() || window_.size() != WINDOW_SIZE)
    return RegionDamage::none;
  const Region& r = regions_[row];
  if (r.start < WINDOW_SIZE - size_ || r.end > WINDOW_SIZE) return RegionDamage::outside_image;
  auto overlaps = [&r](std::uint32_t from, std::uint32_t length) {
    return from < r.end && r.start < std::uint64_t{from} + length;
  };
  if ((maps_.boot_map_at != 0 && overlaps(maps_.boot_map_at, BOOT_MAP_RECORD)) ||
      (maps_.marker_at != 0 && overlaps(maps_.marker_at, KERNEL_MARKER_RECORD)) ||
      (maps_.main_map_at != 0 && overlaps(maps_.main_map_at, MAIN_MAP_RECORD)) ||
      (maps_.packed_map && overlaps(PACK_MAP_RECORD_AT, PACK_MAP_RECORD)))
    return RegionDamage::overlaps;
  for (int other = 0; other < REGION_COUNT; ++other) {
    const Region& o = regions_[other];
    if (other != row && o.in_use() && overlaps(o.start, o.end - o.start)) return RegionDamage::overlaps;
  }
  return RegionDamage::none;
}

ChainCursor::ChainCursor(std::span<const std::uint8_t> window, std::uint32_t start, std::uint32_t bound)
    : window_(window), bound_(std::min<std::uint32_t>(bound, static_cast<std::uint32_t>(window.size()))) {
  step_.pos = start;
  examine();
}

void ChainCursor::examine() {
  const std::uint32_t pos = step_.pos;
  step_ = ChainStep{};
  step_.pos = pos;
  if (pos >= bound_) return;  // ChainKind::end
  if (bound_ - pos < CHAIN_FIELDS_BYTES) {
    step_.kind = ChainKind::short_tail;
    return;
  }
  const std::uint8_t* p = &window_[pos];
  const std::uint32_t packed = read_le(p + HDR_PACKED_SIZE, 4);
  step_.length = std::uint64_t{p[HDR_SIZE]} + packed + MODULE_TRAILER_BYTES;
  if (packed == FREE_SPACE_MARKER) {
    step_.kind = ChainKind::free_space;
  } else if (p[2] == '-' && p[3] == 'l' && p[4] == 'h') {
    step_.kind = ChainKind::module;
    if (window_has(pos, HDR_TYPE_ID + 2)) step_.type_id = static_cast<std::uint16_t>(read_le(p + HDR_TYPE_ID, 2));
  } else {
    step_.kind = ChainKind::invalid;
  }
}

void ChainCursor::next() {
  step_.pos = static_cast<std::uint32_t>(step_.pos + step_.length);
  examine();
}

bool Image::row_bounds(int row, std::uint32_t& start, std::uint32_t& end) const {
  const Region& r = regions_[row];
  if (window_.size() != WINDOW_SIZE || r.end <= r.start || r.end > WINDOW_SIZE) return false;
  start = r.start;
  end = r.end;
  return true;
}

ChainCursor Image::chain(int row) const {
  if (row < 0 || row >= REGION_COUNT) return ChainCursor(window_, 0, 0);  // no region: an empty chain
  const Region& r = regions_[row];
  return ChainCursor(window_, r.start, r.in_use() ? r.end : r.start);
}

std::optional<FoundModule> Image::find_in_region(int row, std::uint16_t type_id) const {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  if (!row_bounds(row, start, end)) return std::nullopt;
  for (ChainCursor c(window_, start, end); c.step().kind == ChainKind::module && c.fits(); c.next()) {
    if (c.step().type_id == type_id) return FoundModule{row, c.step().pos, static_cast<std::uint32_t>(c.step().length)};
  }
  return std::nullopt;
}

std::optional<FoundModule> Image::find_module(std::uint16_t type_id, RegionGroup group) const {
  for (int row = 0; row < REGION_COUNT; ++row) {
    if (!regions_[row].in_use() || regions_[row].group != group) continue;
    if (auto found = find_in_region(row, type_id)) return found;
  }
  return std::nullopt;
}

std::span<const std::uint8_t> Image::module_bytes(const FoundModule& module) const {
  return std::span<const std::uint8_t>(window_).subspan(module.pos, module.length);
}

}  // namespace optmix
