// Fuzz target "image": image bytes of any length through loading, every walk of the
// loaded image, the listing, and an insertion and release of a small module in each
// group.
//
// Checked: loading refuses exactly the images over 1 MiB and never identifies an empty
// one; a loaded image lies right-aligned in the zero-filled window, its file bytes are
// the input and its region bounds lie in the window; loading again gives the same
// model.  Every chain walk (a cursor over every region) moves forward only, examines a
// position only where its fields lie below the bound, and passes only what fits.
// find_module for every item's type id in both groups finds exactly the first module of
// that id that the walks reach in the group's regions, inside its region.  The listing
// changes nothing and its totals add up (checked_listing).  An insertion places the
// module whole in a region of the group that is not damaged, or refuses and changes
// nothing; the module placed is released again; a release changes nothing outside the
// group's undamaged regions and never the image's size.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "fuzz/harness.hpp"
#include "optmix/image.hpp"
#include "optmix/items.hpp"
#include "optmix/module.hpp"
#include "tools/support/image_builder.hpp"

using namespace fuzzing;
using optmix::ChainKind;
using optmix::Image;
using optmix::RegionGroup;

namespace {

constexpr RegionGroup GROUPS[] = {RegionGroup::main, RegionGroup::boot};

void check_loaded(const Image& image, const Bytes& bytes) {
  const auto w = image.window();
  if (w.size() != optmix::WINDOW_SIZE) broken("window is not 1 MiB");
  if (image.size() != bytes.size()) broken("image size differs from the file");
  const std::uint32_t base = optmix::WINDOW_SIZE - image.size();
  static const Bytes zeros(optmix::WINDOW_SIZE, 0);
  if (std::memcmp(w.data(), zeros.data(), base) != 0) broken("window below the image is not zero");
  const auto file = image.file_bytes();
  if (file.size() != bytes.size() || (!bytes.empty() && std::memcmp(file.data(), bytes.data(), bytes.size()) != 0))
    broken("file bytes are not the image");
  if (!bytes.empty() && std::memcmp(w.data() + base, bytes.data(), bytes.size()) != 0)
    broken("window does not hold the image");
  for (const optmix::Region& r : image.regions())
    if (r.start > optmix::WINDOW_MASK || r.end > optmix::WINDOW_MASK) broken("region bound outside the window");
}

// The model's answer to find_module: the first module of `type_id` reached walking the
// group's regions in table order, over modules that fit.
std::optional<optmix::FoundModule> first_in_walks(const Image& image, std::uint16_t type_id, RegionGroup group) {
  for (int row = 0; row < optmix::REGION_COUNT; ++row) {
    const optmix::Region& r = image.regions()[row];
    if (!r.in_use() || r.group != group) continue;
    for (optmix::ChainCursor c = image.chain(row); c.step().kind == ChainKind::module && c.fits(); c.next())
      if (c.step().type_id == type_id)
        return optmix::FoundModule{row, c.step().pos, static_cast<std::uint32_t>(c.step().length)};
  }
  return std::nullopt;
}

void check_walks(const Image& image) {
  for (int row = 0; row < optmix::REGION_COUNT; ++row) {
    const optmix::Region& r = image.regions()[row];
    optmix::ChainCursor c = image.chain(row);
    if (c.bound() > optmix::WINDOW_SIZE) broken("a walk bound past the window");
    if (!r.in_use() && c.step().kind != ChainKind::end) broken("a region not in use has a chain");
    std::uint64_t last = 0;
    bool first = true;
    for (;; c.next()) {
      const optmix::ChainStep& s = c.step();
      if (!first && s.pos <= last) broken("a walk went back");
      first = false;
      last = s.pos;
      if (s.kind == ChainKind::end) {
        if (s.pos < c.bound()) broken("a walk ended before its bound");
        break;
      }
      if (s.pos >= c.bound()) broken("a position at or past the bound was examined");
      const std::uint32_t room = c.bound() - s.pos;
      if (s.kind == ChainKind::short_tail) {
        if (room >= optmix::CHAIN_FIELDS_BYTES) broken("a short tail with room for a marker");
        break;
      }
      if (room < optmix::CHAIN_FIELDS_BYTES) broken("a position without room for its fields was examined");
      if (s.kind == ChainKind::free_space) break;
      const auto w = image.window();
      if (s.length != std::uint64_t{w[s.pos]} + optmix::read_le(&w[s.pos + optmix::HDR_PACKED_SIZE], 4) + 4)
        broken("a length other than H + packed size + 4");
      if (s.kind == ChainKind::module) {
        if (std::memcmp(&w[s.pos + optmix::HDR_METHOD], "-lh", 3) != 0) broken("a module without -lh");
        if (s.type_id != optmix::read_le(&w[s.pos + optmix::HDR_TYPE_ID], 2)) broken("a wrong type id");
      }
      if (!c.fits()) break;
      if (s.pos + s.length > c.bound()) broken("a step that does not fit passed as fitting");
    }
  }
}

void check_finds(const Image& image) {
  for (std::size_t item = 0; item < optmix::ITEM_COUNT; ++item) {
    const auto type_id = static_cast<std::uint16_t>(optmix::item_table[item].type_id);
    for (RegionGroup group : GROUPS) {
      const std::optional<optmix::FoundModule> found = image.find_module(type_id, group);
      const std::optional<optmix::FoundModule> model = first_in_walks(image, type_id, group);
      if (found.has_value() != model.has_value()) broken("find_module disagrees with the walks");
      if (!found) continue;
      if (found->row != model->row || found->pos != model->pos || found->length != model->length)
        broken("find_module found another module than the walks");
      const optmix::Region& r = image.regions()[found->row];
      if (found->pos < r.start || found->length > r.end - found->pos) broken("a found module outside its region");
      const auto bytes = image.module_bytes(*found);
      if (bytes.size() != found->length || bytes.data() != image.window().data() + found->pos)
        broken("module bytes are not the found module");
    }
  }
}

struct Span {
  std::uint32_t from, to;
};

// The windows are equal outside `spans`.
bool same_except(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b, std::vector<Span> spans) {
  std::sort(spans.begin(), spans.end(), [](Span x, Span y) { return x.from < y.from; });
  std::uint32_t pos = 0;
  auto same = [&](std::uint32_t from, std::uint32_t to) {
    return to <= from || std::memcmp(a.data() + from, b.data() + from, to - from) == 0;
  };
  for (const Span& s : spans) {
    if (!same(pos, s.from)) return false;
    pos = std::max(pos, s.to);
  }
  return same(pos, optmix::WINDOW_SIZE);
}

// The undamaged regions of `group` in `image`.
std::vector<Span> undamaged_regions(const Image& image, RegionGroup group) {
  std::vector<Span> spans;
  for (int row = 0; row < optmix::REGION_COUNT; ++row) {
    const optmix::Region& r = image.regions()[row];
    if (r.in_use() && r.group == group && !image.region_damaged(row)) spans.push_back({r.start, r.end});
  }
  return spans;
}

// True when the chain from `pos` leads to its end inside [pos, end), as the lengths lead
// whatever the method bytes.
bool chain_ends_inside(const Image& image, std::uint32_t pos, std::uint32_t end) {
  optmix::ChainCursor c(image.window(), pos, end);
  for (; c.step().kind == ChainKind::module || c.step().kind == ChainKind::invalid; c.next())
    if (!c.fits()) return false;
  return true;
}

// The images the checks change: copies of the loaded one, kept from input to input so
// that their windows are not allocated anew every time.
Image& scratch(int which) {
  static Image images[2];
  return images[which];
}

void check_insert_release(const Image& loaded, RegionGroup group, std::uint16_t type_id, const Bytes& content) {
  const Bytes module = testimg::stored_module("FUZZ.ROM", type_id, content);
  Image& image = scratch(0);
  image = loaded;
  const optmix::InsertResult result = image.insert_module(module, type_id, group);
  for (const optmix::InsertEvent& e : result.events) {
    const optmix::Region& r = loaded.regions()[e.row];
    if (!r.in_use() || r.group != group) broken("an event of a region outside the group");
  }
  if (result.outcome == optmix::InsertOutcome::no_space) {
    if (image.size() != loaded.size() || std::memcmp(image.window().data(), loaded.window().data(), optmix::WINDOW_SIZE) != 0)
      broken("a refused insertion changed the image");
    return;
  }
  const int row = result.row;
  if (row < 0 || row >= optmix::REGION_COUNT) broken("an insertion into no region");
  const optmix::Region& r = image.regions()[row];
  if (!r.in_use() || r.group != group) broken("an insertion into a region outside the group");
  if (loaded.region_damaged(row)) broken("a damaged region took a module");
  for (const optmix::InsertEvent& e : result.events)
    if (e.row >= row) broken("an event after the region that took the module");
  const Bytes placed = testimg::with_sum_byte(module);
  if (result.position < r.start || placed.size() > r.end - result.position) broken("a module placed outside its region");
  if (!std::equal(placed.begin(), placed.end(), image.window().begin() + result.position))
    broken("the module placed is not the module given");
  if (image.size() != loaded.size()) {
    if (!loaded.maps().packed_map || row != 2) broken("an image grew without a packed map");
    if (r.start != optmix::WINDOW_SIZE - image.size()) broken("a grown region does not begin the image");
  }
  std::vector<Span> changed = {{r.start, r.end}};
  if (image.size() != loaded.size()) {
    const std::uint32_t field = loaded.maps().packed_map_start_field;
    changed.push_back({field, field + 4});
  }
  if (!same_except(loaded.window(), image.window(), changed)) broken("an insertion changed bytes outside its region");

  // A release takes the module placed out when the region's walk reaches it as the first
  // of its type id and what follows it leads to the chain's end inside the region.  (A
  // replacement moves what followed the old module down as its lengths lead, entries that
  // are no module included, and appends after them; an append leaves the bytes after it.)
  Image& inserted = scratch(1);
  inserted = image;
  bool reached = false;
  for (optmix::ChainCursor c = inserted.chain(row); c.step().kind == ChainKind::module && c.fits(); c.next())
    if (c.step().type_id == type_id) {
      reached = c.step().pos == result.position;
      break;
    }
  const bool releasable = reached && !inserted.region_damaged(row) &&
                          chain_ends_inside(inserted, static_cast<std::uint32_t>(result.position + placed.size()), r.end);
  if (!image.release_module(type_id, group) && releasable) broken("the module placed could not be released");
  if (image.size() != inserted.size()) broken("a release changed the image size");
  if (!same_except(inserted.window(), image.window(), undamaged_regions(inserted, group)))
    broken("a release changed bytes outside the group's undamaged regions");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static optmix::lzh::Decoder decoder;  // reused: every stream starts afresh
  const Bytes bytes(data, data + size);
  static Image image;
  const optmix::LoadStatus status = Image::load(bytes, image);
  if (status == optmix::LoadStatus::too_large) {
    if (size <= optmix::WINDOW_SIZE) broken("an image of at most 1 MiB was refused");
    return 0;
  }
  if (size > optmix::WINDOW_SIZE) broken("an oversized image was loaded");
  if (status != optmix::LoadStatus::loaded) return 0;
  if (size == 0) broken("an empty image was identified");
  check_loaded(image, bytes);

  // Loading is a function of the bytes: a second load gives the same model.
  static Image again;
  if (Image::load(bytes, again) != optmix::LoadStatus::loaded) broken("a second load failed");
  for (int row = 0; row < optmix::REGION_COUNT; ++row) {
    const optmix::Region& a = image.regions()[row];
    const optmix::Region& b = again.regions()[row];
    if (a.start != b.start || a.end != b.end || a.group != b.group)
      broken("a second load found other regions");
    if (image.region_damaged(row) != again.region_damaged(row)) broken("a second load judged damage otherwise");
  }

  check_walks(image);
  check_finds(image);
  checked_listing(image, decoder);

  // A small module from the input's last bytes, under the microcode module's type id
  // and under one the input chooses.
  const Bytes content(bytes.end() - static_cast<std::ptrdiff_t>(std::min<std::size_t>(size, 48)), bytes.end());
  const auto chosen = static_cast<std::uint16_t>(optmix::item_table[bytes[0] % optmix::ITEM_COUNT].type_id);
  for (RegionGroup group : GROUPS) {
    check_insert_release(image, group, optmix::microcode_type_id(), content);
    check_insert_release(image, group, chosen, content);
  }
  return 0;
}
