// The image model: a BIOS image held in a 1 MiB window, right-aligned (its last byte at
// window offset 0xFFFFF, where the BIOS sits below the top of the processor's first
// mebibyte), the area maps that give the bounds of its four option-ROM regions, the
// module chains inside them, and the operations on them.  An Image is a value: loaded
// from bytes, changed in memory, its bytes taken back by the caller.  Nothing here
// prints, touches a file or ends the process.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace optmix {

inline constexpr std::uint32_t WINDOW_SIZE = 0x100000;
inline constexpr std::uint32_t WINDOW_MASK = 0xFFFFF;
inline constexpr int REGION_COUNT = 4;
// The window byte whose bit 0 says which palette the 16-colour logo expects.
inline constexpr std::uint32_t LOGO_PALETTE_OFFSET = 0x7E05A;

// The area-map records: where the packed map stands, and each record's length.
inline constexpr std::uint32_t PACK_MAP_RECORD_AT = 0xFFFE0;
inline constexpr std::uint32_t BOOT_MAP_RECORD = 36;
inline constexpr std::uint32_t KERNEL_MARKER_RECORD = 28;
inline constexpr std::uint32_t MAIN_MAP_RECORD = 32;
inline constexpr std::uint32_t PACK_MAP_RECORD = 32;

// The two groups of regions: an operation works on the regions of one group.
enum class RegionGroup : std::int32_t { main = 0, boot = 1 };

// One option-ROM region (rows 0 and 1: boot block, rows 2 and 3: main BIOS).
struct Region {
  std::uint32_t start = 0;  // window offset of its first byte
  std::uint32_t end = 0;    // one past its last byte; end <= start: empty, not in use
  RegionGroup group = RegionGroup::main;
  const char* name = "";  // "BootBlock option rom region 0", ...

  bool in_use() const { return end > start; }
};

// Where loading found the area maps (window offsets; 0: not found) and what they said.
struct AreaMaps {
  std::uint32_t boot_map_at = 0;
  std::uint32_t marker_at = 0;
  std::uint32_t main_map_at = 0;
  bool boot_only = false;                    // the boot-block map's flag word has bit 16: only boot regions
  bool packed_map = false;                   // main region 0 came from the packed map at PACK_MAP_RECORD_AT
  std::uint32_t packed_map_start_field = 0;  // window offset of its start field (0xFFFF0)
};

// What a position of a module chain holds.
enum class ChainKind {
  module,      // "-lh" at bytes 2 to 4: a module of `length` bytes
  invalid,     // neither a module nor the free-space marker (length: as if it were one)
  free_space,  // the packed-size field reads the free-space marker: the chain ends
  short_tail,  // fewer bytes before the bound than a chain position needs: the chain ends
  end,         // the position reached the bound
};

struct ChainStep {
  ChainKind kind = ChainKind::end;
  std::uint32_t pos = 0;      // window offset
  std::uint64_t length = 0;   // H + packed size + 4 (module and invalid)
  std::uint16_t type_id = 0;  // header bytes 17-18 (module only; 0 outside the window)
};

// The one walk of a module chain, used by every operation and report: from `start` as
// the lengths lead, up to `bound`.  A position is examined only where its packed-size
// field lies below the bound; lengths are compared with the room left in 64 bits.
class ChainCursor {
 public:
  ChainCursor(std::span<const std::uint8_t> window, std::uint32_t start, std::uint32_t bound);
  const ChainStep& step() const { return step_; }
  std::uint32_t bound() const { return bound_; }
  // True when the module (or invalid entry) at this step ends at or before the bound.
  bool fits() const { return step_.length <= bound_ - step_.pos; }
  // On to the position after this step's length.  Only a module or invalid entry that
  // fits may be passed.
  void next();

 private:
  void examine();
  std::span<const std::uint8_t> window_;
  std::uint32_t bound_;
  ChainStep step_;
};

// A module found in a region.
struct FoundModule {
  int row = -1;
  std::uint32_t pos = 0;     // window offset
  std::uint32_t length = 0;  // H + packed size + 4, inside the region
};

// What happened to one region that insertion tried, in order.
struct InsertEvent {
  enum class Kind {
    region_invalid,  // the region is damaged, holds something that is no module, or its
                     // chain after the module to replace runs past its end
  };
  Kind kind;
  int row;
};

enum class InsertOutcome {
  inserted,  // into region `row`
  no_space,  // no region of the group took it
};

struct InsertResult {
  InsertOutcome outcome = InsertOutcome::no_space;
  int row = -1;
  bool replaced = false;       // a module of the same type id was removed first
  std::string replaced_name;   // its stored name
  std::uint32_t position = 0;  // window offset of the module placed
  std::vector<InsertEvent> events;
};

// An allocator whose elements start uninitialised: the window is written whole when an
// image is loaded, so filling it with zeros first would only cost time.
template <typename T>
struct UninitialisedAllocator : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = UninitialisedAllocator<U>;
  };
  UninitialisedAllocator() = default;
  template <typename U>
  UninitialisedAllocator(const UninitialisedAllocator<U>&) noexcept {}
  template <typename U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

// Why a region in use is damaged (and so never changed).
enum class RegionDamage {
  none,
  outside_image,  // it reaches outside the image's bytes
  overlaps,       // it overlaps an area-map record that loading found, or another region in use
};

// What rebuilding a region's chain gave.
enum class RebuildStatus {
  rebuilt,
  damaged,   // the region is damaged: never changed
  broken,    // its chain before the first module to replace is not whole
  no_space,  // the modules do not fit the region
  invalid,   // a module given is not a packed-module file (too short for what it claims)
};

enum class LoadStatus {
  loaded,
  too_large,     // more than WINDOW_SIZE bytes
  unknown_maps,  // the area maps do not identify the image (an empty one never holds them)
};

class Image {
 public:
  // Loads the image file `file` (untrusted): right-aligned in the window with zeros below
  // it, the area maps searched in the window's top 128 KiB (a candidate only where its
  // whole record lies in the window), the region bounds masked to 20 bits.
  static LoadStatus load(std::span<const std::uint8_t> file, Image& image);

  // Loading without a copy, for a caller that reads the image straight into place:
  // prepare_load gives the window's top `size` bytes (size <= WINDOW_SIZE; the bytes
  // below are zeroed), the caller fills them, and finish_load identifies the image as
  // load does.  Until finish_load says `loaded` the image is not one to work on.
  std::span<std::uint8_t> prepare_load(std::uint32_t size);
  LoadStatus finish_load();

  // The image as a file now (it grows when the packed-map region grows downwards).
  std::span<const std::uint8_t> file_bytes() const;
  std::uint32_t size() const { return size_; }
  // The whole window (WINDOW_SIZE bytes).
  std::span<const std::uint8_t> window() const { return window_; }
  const std::array<Region, REGION_COUNT>& regions() const { return regions_; }
  const AreaMaps& maps() const { return maps_; }
  // The group an operation works on when the command line does not choose the boot
  // block: boot when the boot-block map says only its regions are in use.
  RegionGroup default_group() const { return maps_.boot_only ? RegionGroup::boot : RegionGroup::main; }

  // True when region `row` is in use and damaged: it reaches outside the image's bytes,
  // or overlaps an area-map record that loading found or another region in use.  A
  // damaged region is listed and extracted from, but never changed.
  bool region_damaged(int row) const;
  RegionDamage region_damage(int row) const;

  // The chain of region `row`, bounded by its end.
  ChainCursor chain(int row) const;

  // Places the packed-module file `module` (untrusted: its fields may lie) under
  // `type_id` into the first region of `group`, in table order, that takes it: a module
  // of that type id is replaced (the modules after it move down, the new one goes to the
  // chain's end), otherwise the module goes to the free space at the chain's end; the
  // sum byte follows it.  The packed-map region may grow downwards into the image's
  // front.  A region that refuses is left exactly as it was.
  InsertResult insert_module(std::span<const std::uint8_t> module, std::uint16_t type_id, RegionGroup group);

  // Removes the first module of `type_id` from every region of `group` that has one and
  // is not damaged, whose chain leads to its end inside the region.  True when any did.
  bool release_module(std::uint16_t type_id, RegionGroup group);

  // Keeps the first `keep` modules of region `row`'s chain and puts `modules` (packed-
  // module files, untrusted) after them, each followed by its sum byte, the rest of the
  // region erased.  Anything but `rebuilt` leaves the region exactly as it was.  The
  // region does not grow.
  RebuildStatus rebuild_chain(int row, std::size_t keep, std::span<const std::vector<std::uint8_t>> modules);

  // The first module of `type_id` in the regions of `group`, in table order, whose
  // chain up to it lies inside its region (damaged regions included).
  std::optional<FoundModule> find_module(std::uint16_t type_id, RegionGroup group) const;

  // The bytes of a found module, sum byte included.
  std::span<const std::uint8_t> module_bytes(const FoundModule& module) const;

 private:
  std::vector<std::uint8_t, UninitialisedAllocator<std::uint8_t>> window_;
  std::uint32_t size_ = 0;
  std::array<Region, REGION_COUNT> regions_{};
  AreaMaps maps_;

  bool row_bounds(int row, std::uint32_t& start, std::uint32_t& end) const;
  bool grows_downwards(int row) const;
  int insert_into_region(int row, std::span<const std::uint8_t> module, std::uint16_t type_id, InsertResult& result);
  bool release_from_region(int row, std::uint16_t type_id);
  std::optional<FoundModule> find_in_region(int row, std::uint16_t type_id) const;
  void close_gap(std::uint32_t pos, std::uint32_t length, std::uint32_t region_end);
  struct Placement {
    std::uint32_t pos = 0;
    std::uint32_t growth = 0;
  };
  bool plan_append(int row, std::uint64_t pos, std::uint64_t length, Placement& plan) const;
  void place_module(int row, const Placement& plan, std::span<const std::uint8_t> bytes);
};

}  // namespace optmix
