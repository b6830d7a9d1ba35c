// Fuzz target "regions": sequences of adds, releases, extractions and listings on fuzzed
// images, checked after every step against a model of the module chains.
//
// Input (bytes past the end read as 0):
//   byte 0      layout: bits 0-1 0 boot-block and main maps in a 32 KiB image, 1 a packed
//               map whose region starts at the image's first byte, 2 the same with a
//               boot-block map, 3 the image taken raw from the input; bit 2 boot-block
//               regions as the target group
//   byte 1      number of steps, 1 to 16, then 4 bytes per step: kind, type selector and
//               a 16-bit size
//   layouts 0-2 geometry (4 x 16-bit region sizes, 1 byte image size), modules placed
//               before loading (count, then row, type selector, 16-bit size each), pokes
//               (count, then 24-bit image offset and value each)
//   the rest    the pool that module contents are cut from (layout 3: also the image)
//
// Steps (kind modulo 8): 0 add content stored, 1 add content packed, 2 add a module
// file of raw pool bytes, 3 replace: add content stored under the type id of a module
// the group's chains hold, 4 release, 5 extract, 6 list, 7 switch the group (size bit
// 15) or save and load the image again.
//
// Checked after each step: the window stays 1 MiB and the image at most 1 MiB; region
// bounds stay in the window and move only by a growth of the packed-map region (which
// lengthens the image by as much and lowers the packed map's start field by as much);
// nothing outside the regions the step may change is changed, and a damaged region
// (reaching outside the image, or overlapping an area-map record or another region in
// use: the model's judgement agrees with region_damaged) is never changed; a refused
// insertion changes nothing.  A release and a replacement move the bytes after the
// removed module as the lengths there lead, whatever the method bytes, up to the
// free-space marker, a tail too short for one or the region end, and erase the rest; a
// release or replacement moves nothing when a length would carry past the region end.
// Where the regions in use are disjoint, each row's chain (the modules walked from its
// start) must become exactly what the step makes of it: an append leaves the bytes
// after the new module, which may still read as modules; an extraction or a listing
// changes nothing; an insertion that fits in a row without growth is never refused; a
// module added from a known content unpacks back to that content; an extraction finds a
// module exactly when a row's chain holds one; a listing's totals add up; the insertion
// result (row, position, replaced) is what the model says.  The image saved and loaded
// again has the same bytes.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/harness.hpp"
#include "optmix/image.hpp"
#include "optmix/module.hpp"
#include "tools/support/image_builder.hpp"

using namespace fuzzing;
using optmix::ChainKind;
using optmix::Image;
using optmix::Region;
using optmix::RegionGroup;
using optmix::REGION_COUNT;
using optmix::WINDOW_SIZE;

namespace {

constexpr std::uint32_t START_FIELD = 0xFFFF0;
constexpr std::uint32_t BOOT_MAP_AT = 0xFF000;
constexpr std::uint32_t MARKER_AT = 0xFF100;
constexpr std::uint32_t MAIN_MAP_AT = 0xFF120;
constexpr std::uint32_t MAP_AREA = 0xFF000;  // regions of the built layouts end below it
constexpr std::uint16_t TYPE_IDS[] = {0x4001, 0x4013, 0x4014, 0x2400, 0x5000, 0xA000};
constexpr std::uint32_t CHAIN_FIELDS = optmix::CHAIN_FIELDS_BYTES;

std::uint16_t type_of(std::uint8_t selector) {
  if (selector >= 0xF0) return static_cast<std::uint16_t>(selector << 8 | selector);
  return TYPE_IDS[selector % std::size(TYPE_IDS)];
}

// Contents are cut from the pool in turn, wrapping around; an empty pool gives zeros.
class Pool {
 public:
  explicit Pool(Bytes bytes) : bytes_(std::move(bytes)) {}
  Bytes take(std::size_t count) {
    Bytes out(count, 0);
    if (bytes_.empty()) return out;
    for (auto& b : out) {
      b = bytes_[cursor_];
      cursor_ = (cursor_ + 1) % bytes_.size();
    }
    return out;
  }
  const Bytes& all() const { return bytes_; }

 private:
  Bytes bytes_;
  std::size_t cursor_ = 0;
};

// --- Building the image ------------------------------------------------------------

struct Step {
  std::uint8_t kind;
  std::uint8_t type_selector;
  std::uint16_t size;
};

// Places stored modules in [at, end) of a built image while they fit.
struct RowFill {
  std::uint32_t at = 0;
  std::uint32_t end = 0;
};

testimg::ImageBuilder build_image(int layout, Reader& in, Pool& pool) {
  std::uint32_t sizes[REGION_COUNT];
  for (auto& s : sizes) s = in.le(2);
  const std::uint32_t size_byte = in.byte();

  std::uint32_t image_size = 0x8000;
  if (layout != 0) image_size = std::min<std::uint32_t>(0x2000 + (size_byte << 12), WINDOW_SIZE);
  testimg::ImageBuilder b(image_size, 0x00);
  const std::uint32_t base = b.base();
  RowFill rows[REGION_COUNT];

  if (layout == 0) {
    // Rows 0, 1, 2, 3 one after the other from the image's first byte, below the maps.
    std::uint32_t at = base;
    for (int row = 0; row < REGION_COUNT; ++row) {
      const std::uint32_t size = sizes[row] % 0x1C01;
      rows[row] = RowFill{at, at + size};
      at += size;
    }
    b.boot_map(BOOT_MAP_AT, 0, rows[0].at, rows[0].end, rows[1].at, rows[1].end);
    b.marker(MARKER_AT);
    b.main_map(MAIN_MAP_AT, 0x12345678, rows[2].at, rows[2].end, rows[3].at, rows[3].end);
  } else {
    // Main region 0 from the image's first byte; boot-block rows after it (layout 2).
    const std::uint32_t room = MAP_AREA - base;
    const std::uint32_t main_size = 1 + sizes[2] % std::min<std::uint32_t>(room / 2, 0xFFFF);
    rows[2] = RowFill{base, base + main_size};
    b.pack_map(0x12345678, base, base + main_size);
    if (layout == 2) {
      std::uint32_t at = base + main_size;
      for (int row = 0; row < 2; ++row) {
        const std::uint32_t size = std::min(sizes[row] % 0x2001, MAP_AREA - at);
        rows[row] = RowFill{at, at + size};
        at += size;
      }
      b.boot_map(BOOT_MAP_AT, 0, rows[0].at, rows[0].end, rows[1].at, rows[1].end);
    }
  }
  for (const RowFill& r : rows)
    if (r.end > r.at) b.erase(r.at, r.end);

  // Modules placed before loading.
  const unsigned modules = in.byte() % 16;
  for (unsigned i = 0; i < modules; ++i) {
    RowFill& r = rows[in.byte() % REGION_COUNT];
    const std::uint16_t type_id = type_of(in.byte());
    const Bytes module = testimg::stored_module("PLACED.ROM", type_id, pool.take(in.le(2) % 0x800));
    if (r.end > r.at && module.size() + 1 <= r.end - r.at) r.at = b.add_module(r.at, module);
  }

  // Pokes: any byte of the image may be damaged.
  const unsigned pokes = in.byte() % 8;
  for (unsigned i = 0; i < pokes; ++i) {
    const std::uint32_t offset = in.le(3) % image_size;
    b.at(base + offset) = in.byte();
  }
  return b;
}

// --- The chain model -----------------------------------------------------------------

// The image under test, the group the steps work on, and the codec objects, reused for
// every input.
struct World {
  Image image;
  RegionGroup group = RegionGroup::main;
  optmix::lzh::Encoder encoder;
  optmix::lzh::Decoder decoder;
};

std::uint32_t window_le32(const Image& image, std::uint32_t at) { return optmix::read_le(&image.window()[at], 4); }

bool in_use(const Image& image, int row) { return image.regions()[row].in_use(); }

bool takes_part(const World& w, int row) {
  return in_use(w.image, row) && w.image.regions()[row].group == w.group;
}

enum class WalkEnd { free_space, tail, region_end, invalid, overrun };

struct Chain {
  std::vector<Bytes> modules;            // each module's bytes, sum byte included
  std::vector<std::uint16_t> type_ids;
  std::vector<std::uint32_t> positions;
  WalkEnd how = WalkEnd::region_end;
  std::uint32_t end_pos = 0;             // where the walk stopped

  int first_of(std::uint16_t type_id) const {
    for (std::size_t i = 0; i < type_ids.size(); ++i)
      if (type_ids[i] == type_id) return static_cast<int>(i);
    return -1;
  }
};

// The chain of a row, read from the window by the model itself: modules from its start
// while each lies inside the row, up to the free-space marker, a tail too short for one,
// the row's end or damage.
Chain walk(const Image& image, int row) {
  Chain c;
  const Region& r = image.regions()[row];
  const auto w = image.window();
  std::uint64_t pos = r.start;
  for (;;) {
    if (pos >= r.end) { c.how = WalkEnd::region_end; break; }
    if (r.end - pos < CHAIN_FIELDS) { c.how = WalkEnd::tail; break; }
    const std::uint8_t* p = &w[pos];
    const std::uint32_t packed = optmix::read_le(p + optmix::HDR_PACKED_SIZE, 4);
    if (packed == optmix::FREE_SPACE_MARKER) { c.how = WalkEnd::free_space; break; }
    if (p[2] != '-' || p[3] != 'l' || p[4] != 'h') { c.how = WalkEnd::invalid; break; }
    const std::uint64_t length = std::uint64_t{p[0]} + packed + 4;
    if (length > r.end - pos) { c.how = WalkEnd::overrun; break; }
    c.modules.emplace_back(p, p + length);
    c.type_ids.push_back(static_cast<std::uint16_t>(optmix::read_le(p + optmix::HDR_TYPE_ID, 2)));
    c.positions.push_back(static_cast<std::uint32_t>(pos));
    pos += length;
  }
  c.end_pos = static_cast<std::uint32_t>(pos);
  return c;
}

// Where the bytes after a removed module stop moving: lengths are followed whatever the
// method bytes, up to the free-space marker, a tail too short for one or `end`; `past`
// when a length would carry past `end` (the walk stops before it).
struct LengthWalk {
  std::uint32_t stop;
  bool past;
};
LengthWalk length_walk(const Bytes& window, std::uint64_t pos, std::uint32_t end) {
  while (pos < end && end - pos >= CHAIN_FIELDS) {
    const auto p = static_cast<std::uint32_t>(pos);
    const std::uint32_t packed = optmix::read_le(window.data() + p + optmix::HDR_PACKED_SIZE, 4);
    if (packed == optmix::FREE_SPACE_MARKER) break;
    const std::uint64_t length = std::uint64_t{window[p]} + packed + 4;
    if (length > end - pos) return {p, true};
    pos += length;
  }
  return {static_cast<std::uint32_t>(pos), false};
}

// Window bytes [from, end) once the `length` bytes at `pos` are removed: what follows
// moves down as far as the lengths lead, the rest is erased.
Bytes closed(const Bytes& window, std::uint32_t from, std::uint32_t pos, std::uint32_t length, std::uint32_t end) {
  const LengthWalk w = length_walk(window, std::uint64_t{pos} + length, end);
  Bytes out(window.begin() + from, window.begin() + pos);
  out.insert(out.end(), window.begin() + pos + length, window.begin() + w.stop);
  out.resize(end - from, 0xFF);
  return out;
}

// A region in use that reaches outside the image's bytes or overlaps an area-map record
// (where loading found them) or another region in use.
bool damaged(const Image& image, int row) {
  if (!in_use(image, row)) return false;
  const Region& r = image.regions()[row];
  auto overlaps = [&r](std::uint32_t from, std::uint32_t length) {
    return from < r.end && r.start < std::uint64_t{from} + length;
  };
  const optmix::AreaMaps& m = image.maps();
  if (r.start < WINDOW_SIZE - image.size()) return true;
  if ((m.boot_map_at && overlaps(m.boot_map_at, 36)) || (m.marker_at && overlaps(m.marker_at, 28)) ||
      (m.main_map_at && overlaps(m.main_map_at, 32)) || (m.packed_map && overlaps(0xFFFE0, 32)))
    return true;
  for (int other = 0; other < REGION_COUNT; ++other) {
    const Region& o = image.regions()[other];
    if (other != row && in_use(image, other) && overlaps(o.start, o.end - o.start)) return true;
  }
  return false;
}

// The regions in use do not overlap one another nor the packed map's start field, so
// each row's chain changes only through its own row.
bool rows_disjoint(const Image& image) {
  for (int a = 0; a < REGION_COUNT; ++a) {
    if (!in_use(image, a)) continue;
    const Region& ra = image.regions()[a];
    if (image.maps().packed_map && START_FIELD + 4 > ra.start && START_FIELD < ra.end) return false;
    for (int b = a + 1; b < REGION_COUNT; ++b) {
      const Region& rb = image.regions()[b];
      if (in_use(image, b) && ra.start < rb.end && rb.start < ra.end) return false;
    }
  }
  return true;
}

// Everything the checks compare against: the state before a step.
struct Snapshot {
  Bytes window;
  std::uint32_t image_size = 0;
  std::array<Region, REGION_COUNT> regions{};
  std::array<Chain, REGION_COUNT> chains;
  std::array<bool, REGION_COUNT> damaged{};
  bool disjoint = false;
  std::uint32_t start_field = 0;
};

// The snapshot of the step under way (one at a time), kept from step to step so that
// its window copy is not allocated every time.
const Snapshot& take_snapshot(const Image& image) {
  static Snapshot s;
  s.window.assign(image.window().begin(), image.window().end());
  s.image_size = image.size();
  s.regions = image.regions();
  for (int row = 0; row < REGION_COUNT; ++row) {
    s.chains[row] = in_use(image, row) ? walk(image, row) : Chain{};
    s.damaged[row] = damaged(image, row);
    if (s.damaged[row] != image.region_damaged(row)) broken("region_damaged disagrees with the model");
  }
  s.disjoint = rows_disjoint(image);
  s.start_field = window_le32(image, START_FIELD);
  return s;
}

struct Span {
  std::uint32_t from;
  std::uint32_t to;
};

// The window is as before except inside `changeable`; bounds and image size hold.
void check_frame(const Image& image, const Snapshot& before, std::vector<Span> changeable) {
  if (image.window().size() != WINDOW_SIZE) broken("window is not 1 MiB");
  const std::uint32_t size = image.size();
  if (size > WINDOW_SIZE || size < before.image_size) broken("image size left its bounds");
  if (image.file_bytes().size() != size) broken("the file bytes are not the image's size");
  const std::uint32_t growth = size - before.image_size;
  for (int row = 0; row < REGION_COUNT; ++row) {
    const Region& r = image.regions()[row];
    const Region& old = before.regions[row];
    if (r.start > WINDOW_SIZE || r.end > WINDOW_SIZE) broken("region bound outside the window");
    if (r.end != old.end) broken("a region end moved");
    const bool grown_row = image.maps().packed_map && row == 2 && growth > 0;
    if (r.start != (grown_row ? old.start - growth : old.start)) broken("a region start moved without growth");
  }
  if (growth > 0) {
    if (!image.maps().packed_map) broken("the image grew without a packed map");
    if (image.regions()[2].start != WINDOW_SIZE - size) broken("a grown region does not begin the image");
    if (window_le32(image, START_FIELD) != before.start_field - growth) broken("start field not lowered by the growth");
    changeable.push_back(Span{START_FIELD, START_FIELD + 4});
  }
  std::sort(changeable.begin(), changeable.end(), [](Span a, Span b) { return a.from < b.from; });
  std::uint32_t pos = 0;
  const std::uint8_t* now = image.window().data();
  auto same = [&](std::uint32_t from, std::uint32_t to) {
    if (to > from && std::memcmp(now + from, before.window.data() + from, to - from) != 0)
      broken("window changed outside the rows the step may change");
  };
  for (const Span& s : changeable) {
    if (s.from > pos) same(pos, s.from);
    pos = std::max(pos, s.to);
  }
  same(pos, WINDOW_SIZE);
}

Span row_span(const Image& image, int row) { return Span{image.regions()[row].start, image.regions()[row].end}; }

// The rows of the target group a step may change: those that are not damaged.
std::vector<Span> changeable_rows(const World& w, const Snapshot& before) {
  std::vector<Span> rows;
  for (int row = 0; row < REGION_COUNT; ++row)
    if (takes_part(w, row) && !before.damaged[row]) rows.push_back(row_span(w.image, row));
  return rows;
}

// --- Steps ---------------------------------------------------------------------------

// With OPTMIX_FUZZ_TRACE set, the steps and their outcomes go to stderr (for looking
// into a reproducer or at what a corpus reaches).
bool tracing() {
  static const bool on = std::getenv("OPTMIX_FUZZ_TRACE") != nullptr;
  return on;
}

// The module of a packed-module file as it lies in a region.
Bytes placed_module(const Bytes& file) {
  const std::uint64_t length =
      std::uint64_t{file[optmix::HDR_SIZE]} + optmix::read_le(file.data() + optmix::HDR_PACKED_SIZE, 4) + 4;
  return testimg::with_sum_byte(Bytes(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(length - 1)));
}

// True when the model says some row of the target group must take a well-formed module
// of `length` bytes without growing.
bool must_fit(const World& w, const Snapshot& before, std::uint16_t type_id, std::uint64_t length) {
  for (int row = 0; row < REGION_COUNT; ++row) {
    if (!takes_part(w, row) || before.damaged[row]) continue;
    const Chain& c = before.chains[row];
    const std::uint32_t end = before.regions[row].end;
    const int i = c.first_of(type_id);
    if (i >= 0) {
      const LengthWalk rest = length_walk(before.window, std::uint64_t{c.positions[i]} + c.modules[i].size(), end);
      if (!rest.past && rest.stop - c.modules[i].size() + length <= end) return true;
    } else if (c.how == WalkEnd::free_space && c.end_pos + length <= end) {
      return true;
    }
  }
  return false;
}

// What unpacking a module gives (the first `keep` bytes of at most 4 MiB), or nothing
// when it is not sound.
std::optional<Bytes> unpacked(World& w, std::span<const std::uint8_t> module, std::size_t keep) {
  CappedSink sink(4u << 20, keep);
  const optmix::UnpackResult r = optmix::unpack_module(w.decoder, module, sink);
  check_unpack_result(r);
  if (r.status != optmix::UnpackStatus::unpacked || !r.crc_ok) return std::nullopt;
  return sink.kept();
}

void check_insert(World& w, const Snapshot& before, const optmix::InsertResult& result, std::uint16_t type_id,
                  const Bytes& file, const Bytes* content) {
  const Image& image = w.image;
  const int row = result.outcome == optmix::InsertOutcome::inserted ? result.row : -1;
  if (tracing())
    std::fprintf(stderr, "  insert of %zu bytes: row %d, image %05X -> %05X\n", file.size(), row, before.image_size,
                 image.size());
  for (const optmix::InsertEvent& e : result.events)
    if (e.row < 0 || e.row >= REGION_COUNT || !takes_part(w, e.row) || (row >= 0 && e.row >= row))
      broken("an insertion event of a row that did not refuse before the one that took it");
  if (row < 0) {
    check_frame(image, before, {});
    if (image.size() != before.image_size) broken("a refused insertion grew the image");
    if (content && before.disjoint && must_fit(w, before, type_id, file.size() + 1))
      broken("a module that fits was refused");
    return;
  }
  if (!takes_part(w, row)) broken("a row outside the group took a module");
  if (before.damaged[row]) broken("a damaged row took a module");
  check_frame(image, before, {row_span(image, row)});
  const Bytes placed = placed_module(file);
  if (result.position < image.regions()[row].start || placed.size() > image.regions()[row].end - result.position ||
      !std::equal(placed.begin(), placed.end(), image.window().begin() + result.position))
    broken("the insertion's position does not hold the module");
  if (!before.disjoint || !rows_disjoint(image)) return;

  const Chain& old = before.chains[row];
  const int replaced = old.first_of(type_id);
  if (result.replaced != (replaced >= 0)) broken("the insertion's replaced flag disagrees with the chain");
  if (replaced >= 0) {
    // The old module goes as a release removes it, the new one follows what moved down;
    // the row may have grown downwards to take it.
    const Region& was = before.regions[row];
    Bytes expected = closed(before.window, was.start, old.positions[replaced],
                            static_cast<std::uint32_t>(old.modules[replaced].size()), was.end);
    const LengthWalk rest =
        length_walk(before.window, std::uint64_t{old.positions[replaced]} + old.modules[replaced].size(), was.end);
    expected.resize(rest.stop - old.modules[replaced].size() - was.start);
    expected.insert(expected.end(), placed.begin(), placed.end());
    const Span now = row_span(image, row);
    expected.resize(now.to - now.from, 0xFF);
    if (!std::equal(expected.begin(), expected.end(), image.window().begin() + now.from))
      broken("the row after a replacement is not the old one without the module, with the new one last");
  } else {
    // An append writes over the free-space marker and leaves what follows the new module
    // as it was, which may read as further modules.
    std::vector<Bytes> expected = old.modules;
    expected.push_back(placed);
    const Chain now = walk(image, row);
    if (now.modules.size() < expected.size() || !std::equal(expected.begin(), expected.end(), now.modules.begin()))
      broken("the chain after an insertion is not the old one with the new module last");
  }

  // The new module comes back out when it is the first of its type id in the row's chain.
  const Chain now = walk(image, row);
  const int first = now.first_of(type_id);
  if (!content || first < 0 || now.modules[first] != placed) return;
  const std::optional<Bytes> back = unpacked(w, now.modules[first], content->size() + 1);
  if (!back || *back != *content) broken("an added module did not unpack to its content");
  if (tracing()) std::fprintf(stderr, "  unpacked back\n");
}

// Adds `content` as a module of `type_id`: stored as it is, or packed by pack_module.
void add_content(World& w, const Snapshot& before, std::uint16_t type_id, const Bytes& content, bool packed) {
  Bytes file;
  if (packed) {
    optmix::PackedModule module;
    if (optmix::pack_module(w.encoder, content, "FUZZ.ROM", {type_id, 0}, module) != optmix::PackStatus::packed)
      broken("packing refused the content");
    file = std::move(module.file);
  } else {
    file = testimg::stored_module("FUZZ.ROM", type_id, content);
  }
  const optmix::InsertResult result = w.image.insert_module(file, type_id, w.group);
  check_insert(w, before, result, type_id, file, &content);
}

// Inserts a packed-module file of raw pool bytes (optionally made to look like a module).
void add_raw(World& w, const Snapshot& before, std::uint16_t type_id, std::uint16_t size, Pool& pool) {
  Bytes file = pool.take(size % 0x1000);
  if ((size & 0x8000) && file.size() >= 5) std::memcpy(file.data() + 2, "-lh", 3);
  const optmix::InsertResult result = w.image.insert_module(file, type_id, w.group);
  if (result.outcome == optmix::InsertOutcome::inserted) {
    // A placed module was recognisable and its file held all its bytes.
    if (file.size() < optmix::HDR_TYPE_ID + 2) broken("a file shorter than a header was inserted");
    if (std::memcmp(file.data() + 2, "-lh", 3) != 0) broken("a file without -lh was inserted");
    const std::uint64_t length =
        std::uint64_t{file[optmix::HDR_SIZE]} + optmix::read_le(file.data() + optmix::HDR_PACKED_SIZE, 4) + 4;
    if (length - 1 > file.size()) broken("a file shorter than its module was inserted");
  }
  check_insert(w, before, result, type_id, file, nullptr);
}

// The type id of the `pick`-th module of the group's chains (`fallback` when none).
std::uint16_t held_type(const World& w, const Snapshot& before, std::uint16_t pick, std::uint16_t fallback) {
  std::vector<std::uint16_t> held;
  for (int row = 0; row < REGION_COUNT; ++row)
    if (takes_part(w, row)) held.insert(held.end(), before.chains[row].type_ids.begin(), before.chains[row].type_ids.end());
  return held.empty() ? fallback : held[pick % held.size()];
}

void release(World& w, const Snapshot& before, std::uint16_t type_id) {
  const bool result = w.image.release_module(type_id, w.group);
  const Image& image = w.image;
  check_frame(image, before, changeable_rows(w, before));
  if (image.size() != before.image_size) broken("a release changed the image size");

  // Rows that are not damaged overlap nothing, so each changes only through itself.
  bool any = false;
  for (int row = 0; row < REGION_COUNT; ++row) {
    if (!takes_part(w, row) || before.damaged[row]) continue;
    const Chain& old = before.chains[row];
    const int i = old.first_of(type_id);
    const Span span = row_span(image, row);
    const std::uint32_t length = i >= 0 ? static_cast<std::uint32_t>(old.modules[i].size()) : 0;
    const bool removes = i >= 0 && !length_walk(before.window, std::uint64_t{old.positions[i]} + length, span.to).past;
    const Bytes expected = removes ? closed(before.window, span.from, old.positions[i], length, span.to)
                                   : Bytes(before.window.begin() + span.from, before.window.begin() + span.to);
    if (!std::equal(expected.begin(), expected.end(), image.window().begin() + span.from))
      broken(removes ? "the row after a release is not the old one without the module"
                     : "a row that holds no module to release changed");
    any = any || removes;
  }
  if (result != any) broken("release result disagrees with the chains");
}

void extract(World& w, const Snapshot& before, std::uint16_t type_id) {
  const std::optional<optmix::FoundModule> found = w.image.find_module(type_id, w.group);
  check_frame(w.image, before, {});
  // The first row of the group, in table order, whose chain holds the type id.
  int row = -1;
  for (int r = 0; r < REGION_COUNT && row < 0; ++r)
    if (takes_part(w, r) && before.chains[r].first_of(type_id) >= 0) row = r;
  if (found.has_value() != (row >= 0)) broken("extraction result disagrees with the chains");
  if (!found) return;
  const Chain& c = before.chains[row];
  const int i = c.first_of(type_id);
  if (found->row != row || found->pos != c.positions[i] || found->length != c.modules[i].size())
    broken("extraction found another module than the chains hold");
  const auto bytes = w.image.module_bytes(*found);
  if (!std::equal(bytes.begin(), bytes.end(), c.modules[i].begin(), c.modules[i].end()))
    broken("the module's bytes are not those of the chain");
  unpacked(w, bytes, 0);
  check_frame(w.image, before, {});
}

void list(World& w, const Snapshot& before) {
  checked_listing(w.image, w.decoder);
  check_frame(w.image, before, {});
}

// The image's bytes loaded again: the same bytes, and where the area maps are found at
// the same places, the same regions.
void reload(World& w, const Snapshot& before) {
  const Bytes saved(w.image.file_bytes().begin(), w.image.file_bytes().end());
  Image again;
  // A module added may hold what reads as an earlier area map: the image may then load
  // otherwise, or not at all (and the steps go on with the image as it was).
  if (Image::load(saved, again) != optmix::LoadStatus::loaded) return;
  if (again.size() != saved.size() || !std::equal(saved.begin(), saved.end(), again.file_bytes().begin()))
    broken("the image loaded again has other bytes");
  const optmix::AreaMaps& a = w.image.maps();
  const optmix::AreaMaps& b = again.maps();
  if (a.boot_map_at == b.boot_map_at && a.marker_at == b.marker_at && a.main_map_at == b.main_map_at &&
      a.packed_map == b.packed_map && a.boot_only == b.boot_only) {
    for (int row = 0; row < REGION_COUNT; ++row)
      if (w.image.regions()[row].start != again.regions()[row].start ||
          w.image.regions()[row].end != again.regions()[row].end)
        broken("the image loaded again has other regions");
  }
  check_frame(w.image, before, {});
  w.image = std::move(again);
}

void trace_step(const World& w, const Step& step, std::uint16_t type_id, const Snapshot& before) {
  if (!tracing()) return;
  std::fprintf(stderr, "step %d type %04X size %u; image %05X group %d%s\n", step.kind % 8, type_id, step.size,
               before.image_size, static_cast<int>(w.group), before.disjoint ? "" : " (rows overlap)");
  for (int row = 0; row < REGION_COUNT; ++row) {
    const Chain& c = before.chains[row];
    std::fprintf(stderr, "  row %d [%05X, %05X) %zu modules, walk ends at %05X (%d)%s\n", row, before.regions[row].start,
                 before.regions[row].end, c.modules.size(), c.end_pos, static_cast<int>(c.how),
                 before.damaged[row] ? " damaged" : "");
  }
}

void run_step(World& w, const Step& step, Pool& pool) {
  const Snapshot& before = take_snapshot(w.image);
  const std::uint16_t type_id = type_of(step.type_selector);
  const int kind = step.kind % 8;
  trace_step(w, step, type_id, before);
  switch (kind) {
    case 0: add_content(w, before, type_id, pool.take(step.size % 0x4000), false); break;
    case 1: add_content(w, before, type_id, pool.take(step.size % 0x4000), true); break;
    case 2: add_raw(w, before, type_id, step.size, pool); break;
    case 3:
      add_content(w, before, held_type(w, before, step.type_selector, type_id), pool.take(step.size % 0x4000), false);
      break;
    case 4: release(w, before, type_id); break;
    case 5: extract(w, before, type_id); break;
    case 6: list(w, before); break;
    default:
      if (step.size & 0x8000) w.group = w.group == RegionGroup::main ? RegionGroup::boot : RegionGroup::main;
      else reload(w, before);
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static World world;  // its codec objects are reused; the image and group are set below
  Reader in(data, size);
  const std::uint8_t layout_byte = in.byte();
  const int layout = layout_byte & 3;
  std::vector<Step> steps(in.byte() % 16 + 1);
  for (Step& s : steps) {
    s.kind = in.byte();
    s.type_selector = in.byte();
    s.size = static_cast<std::uint16_t>(in.le(2));
  }

  Bytes image_bytes;
  Pool pool({});
  if (layout == 3) {
    image_bytes = in.rest();
    pool = Pool(image_bytes);
  } else {
    // The pool is what follows the geometry, the placed modules and the pokes; it is
    // found first so that the placed modules can be cut from it.
    Reader probe = in;
    for (int i = 0; i < REGION_COUNT; ++i) probe.le(2);
    probe.byte();
    const unsigned modules = probe.byte() % 16;
    for (unsigned i = 0; i < modules; ++i) probe.le(4);
    const unsigned pokes = probe.byte() % 8;
    for (unsigned i = 0; i < pokes; ++i) probe.le(4);
    pool = Pool(probe.rest());
    image_bytes = build_image(layout, in, pool).bytes;
  }
  if (Image::load(image_bytes, world.image) != optmix::LoadStatus::loaded) return 0;
  world.group = (layout_byte >> 2) & 1 ? RegionGroup::boot : RegionGroup::main;

  for (const Step& step : steps) run_step(world, step, pool);
  return 0;
}
