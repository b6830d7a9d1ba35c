// The shared fuzz-target support: the broken-invariant report, the capped sink and the
// listing checks.
#include "fuzz/harness.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "optmix/items.hpp"
#include "optmix/module.hpp"

namespace fuzzing {

namespace {

// True when a stored name that a listing may show holds a line break: the name bytes of
// every module position of every region's chain, up to the window's end.
bool names_break_lines(const optmix::Image& image) {
  const std::span<const std::uint8_t> w = image.window();
  for (int row = 0; row < optmix::REGION_COUNT; ++row) {
    for (optmix::ChainCursor c = image.chain(row); c.step().kind == optmix::ChainKind::module; c.next()) {
      // The name's length byte sits just before the name, at at - 1, so the walk stops once that
      // byte would lie outside the window.
      const std::size_t at = c.step().pos + optmix::HDR_NAME;
      if (at > w.size()) break;
      // Clamps the name length to what is left of the window: a length byte of 20 with only 5
      // bytes left checks just those 5.
      const std::size_t n = std::min<std::size_t>(w[at - 1], w.size() - at);
      if (std::find(w.begin() + static_cast<std::ptrdiff_t>(at), w.begin() + static_cast<std::ptrdiff_t>(at + n), '\n') !=
          w.begin() + static_cast<std::ptrdiff_t>(at + n))
        return true;
      // A module that does not fit is still searched for a line break, but the walk goes no
      // further past it.
      if (!c.fits()) break;
    }
  }
  return false;
}

}  // namespace

void broken(const std::string& what) {
  std::fprintf(stderr, "fuzz invariant broken: %s\n", what.c_str());
  std::abort();
}

bool CappedSink::take(std::span<const std::uint8_t> piece) {
  if (piece.size() > 0x10000) broken("a piece of more than 64 KiB");
  // After a refusal the decoder must stop, so any further piece aborts the run.
  if (refused_) broken("a piece after the sink refused one");
  // cap_ - taken_ cannot underflow, since taken_ only grows by pieces that fit. With cap 100 and
  // taken 90, a piece of 20 is refused and taken stays 90.
  if (piece.size() > cap_ - taken_) {
    refused_ = true;
    return false;
  }
  taken_ += piece.size();
  // The min keeps room at zero, not wrapping, once the kept prefix is full.
  const std::size_t room = keep_ - std::min(keep_, kept_.size());
  // Only the part that fits in the kept prefix is copied, while taken_ counts the whole piece.
  kept_.insert(kept_.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(std::min(room, piece.size())));
  return true;
}

bool listing_totals_add_up(const std::string& text) {
  const std::string space_label = "  Total compress code space  = ";
  const std::string used_label = "  Total compressed code size = ";
  const std::string left_label = "  Remain compress code space = ";
  auto figure = [](const std::string& line, const std::string& label) {
    return static_cast<std::uint32_t>(std::stoul(line.substr(label.size()), nullptr, 16));
  };
  // space and used carry over between lines, so each "Remain" line is judged against the most
  // recent space and size lines before it.
  std::uint32_t space = 0;
  std::uint32_t used = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    // Moves past the newline; after a last line with no newline, at becomes text.size() + 1 and
    // the loop ends.
    at = end + 1;
    if (line.rfind(space_label, 0) == 0) space = figure(line, space_label);
    if (line.rfind(used_label, 0) == 0) used = figure(line, used_label);
    // With space 0x8000 and used 0x3000 the remain figure must be 0x5000. used > space is tested
    // first so the subtraction never wraps.
    if (line.rfind(left_label, 0) == 0 && (used > space || figure(line, left_label) != space - used))
      return false;
  }
  return true;
}

void check_unpack_result(const optmix::UnpackResult& r) {
  using optmix::UnpackStatus;
  switch (r.status) {
    // These four statuses mean unpacking never began, so nothing may have been produced or run
    // out.
    case UnpackStatus::no_header:
    case UnpackStatus::sum_error:
    case UnpackStatus::unknown_method:
    case UnpackStatus::short_stored:
      if (r.produced != 0) broken("bytes produced by an unpacking that did not start");
      if (r.ran_out) broken("ran out before unpacking started");
      return;
    case UnpackStatus::unpacked:
      if (r.produced > r.header.original_size) broken("more bytes than the original size");
      if (!r.ran_out && r.produced != r.header.original_size) broken("fewer bytes than the original size without running out");
      if (r.ran_out && r.crc_ok) broken("data that ran out passed as sound");
      if (r.ran_out && r.header.method_digit == '0') broken("stored data ran out");
      return;
    // A damaged table also gets the stopped check's size bound through the fallthrough.
    case UnpackStatus::bad_table:
      if (r.header.method_digit == '0') broken("stored data with a damaged table");
      [[fallthrough]];
    case UnpackStatus::stopped:
      // The piece the sink refused is counted as produced.
      if (r.produced > r.header.original_size) broken("more bytes than the original size");
      return;
  }
  // Reached only for a status outside the listed cases, since every case returns.
  broken("an unknown unpacking status");
}

std::vector<optmix::ListingPart> checked_listing(const optmix::Image& image, optmix::lzh::Decoder& decoder) {
  static Bytes window;  // kept from call to call: a 1 MiB copy is not allocated every time
  // Snapshot of the window and size taken before listing, compared afterwards to prove the listing
  // only reads.
  window.assign(image.window().begin(), image.window().end());
  const std::uint32_t size = image.size();
  std::vector<optmix::ListingPart> parts = optmix::list_combined_modules(image, decoder);
  if (std::memcmp(window.data(), image.window().data(), window.size()) != 0 || image.size() != size)
    broken("the listing changed the image");

  std::string text;
  int tables = 0;
  int results = 0;
  for (const optmix::ListingPart& part : parts) {
    // Each table marker starts a new region, so results resets there and counts microcode results
    // per region. ++at resumes the search just past the match.
    for (std::size_t at = 0; (at = part.text.find("\n              ******** ", at)) != std::string::npos; ++at) {
      ++tables;
      results = 0;
    }
    if (part.microcode) {
      if (++results > 1) broken("two microcode results in one region");
      check_unpack_result(*part.microcode);
      const optmix::UnpackStatus status = part.microcode->status;
      // Except for no_header and sum_error, a microcode result must come from a module whose load
      // segment is the microcode type id.
      if (status != optmix::UnpackStatus::no_header && status != optmix::UnpackStatus::sum_error &&
          part.microcode->header.load.segment != optmix::microcode_type_id())
        broken("a result of no microcode module");
    }
    text += part.text;
  }
  // The stored names are the image's own text: one that holds a line break could make
  // up lines of the listing, and the text checks would then judge the image's text.
  if (names_break_lines(image)) return parts;
  int in_use = 0;
  // Regions in use are counted so the number of table markers can be compared with them one to
  // one.
  for (const optmix::Region& r : image.regions()) in_use += r.in_use() ? 1 : 0;
  if (tables != in_use) broken("the listing does not have one table per region in use");
  if (!listing_totals_add_up(text)) broken("a region lists more than its space");
  return parts;
}

}  // namespace fuzzing
