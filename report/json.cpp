// The layout as the JSON document "optmix-layout", version 1: the form a program reads
// (doc/optmix-layout.schema.json describes it; the listing is the form a person reads).
// Numbers are JSON numbers; offsets are window offsets; names that are not UTF-8 are
// written with each byte above 0x7F as the code point of the same value.
#include <nlohmann/json.hpp>

#include "optmix/layout.hpp"
#include "report/text_internal.hpp"

namespace optmix {

namespace {

using nlohmann::ordered_json;

// True when `text` is well-formed UTF-8 (no overlong forms, no surrogates).
bool is_utf8(std::string_view text) {
  // Walks one sequence at a time: an ASCII byte is taken alone, a lead byte sets the count n of
  // continuation bytes and their payload bits, and each continuation adds six bits. For E2 82 AC,
  // n is 2 and code goes 0x2, 0x82, 0x20AC, which passes the range tests below.
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t n = 0;
    std::uint32_t code = 0;
    if (c < 0x80) {
      ++i;
      continue;
    }
    // Leads C0 and C1 are refused, which rules out overlong two-byte forms; leads F5 to FF and
    // stray continuation bytes 80 to BF fall to the final else.
    if (c >= 0xC2 && c <= 0xDF)
      n = 1, code = c & 0x1F;
    else if (c >= 0xE0 && c <= 0xEF)
      n = 2, code = c & 0x0F;
    else if (c >= 0xF0 && c <= 0xF4)
      n = 3, code = c & 0x07;
    else
      return false;
    // Fails when fewer than n bytes follow the lead, so the reads below never pass the end of the
    // text.
    if (text.size() - i <= n) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    // Three-byte forms below 0x800 and four-byte forms below 0x10000 are overlong, codes above
    // 0x10FFFF are outside Unicode, and D800 to DFFF are surrogates, which only a three-byte form
    // can reach.
    if ((n == 2 && code < 0x800) || (n == 3 && (code < 0x10000 || code > 0x10FFFF)) ||
        (code >= 0xD800 && code <= 0xDFFF))
      return false;
    i += n + 1;
  }
  return true;
}

// `bytes` as a JSON string: as they are when they are UTF-8, else each byte above 0x7F
// as the code point of the same value.
std::string text(std::string_view bytes) {
  // Valid UTF-8 passes unchanged; otherwise every high byte is re-encoded, including bytes that
  // formed good sequences, so the whole name is read as one byte per character.
  if (is_utf8(bytes)) return std::string(bytes);
  std::string out;
  for (const char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x80) {
      out.push_back(ch);
    } else {
      // Two-byte encoding of code point c: for 0xE9 the bytes are 0xC3 (0xC0 | 3) and 0xA9 (0x80 |
      // 0x29). ASCII stays as it is, so the result is always valid UTF-8.
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

// Names of the problems whose indices into layout.problems are given, in the given order; each
// index must be in range.
ordered_json kinds(const Layout& layout, const std::vector<int>& problems) {
  ordered_json list = ordered_json::array();
  for (const int p : problems) list.push_back(problem_name(layout.problems[static_cast<std::size_t>(p)].kind));
  return list;
}

// Name of the region walked for table row `row`, or an empty string when that row was not walked.
std::string region_name(const Layout& layout, int row) {
  for (const LayoutRegion& r : layout.regions)
    if (r.row == row) return r.name;
  return {};
}

}  // namespace

std::string layout_json(const Layout& layout, const std::string& image_name, const Sha256& image_sha256,
                        const std::vector<std::string>* files) {
  ordered_json doc;
  doc["format"] = "optmix-layout";
  doc["version"] = 1;
  // The image name goes through text() so that it reaches the document as valid UTF-8.
  doc["image"] = {{"name", text(image_name)}, {"size", layout.image_size}, {"sha256", sha256_hex(image_sha256)}};

  ordered_json maps = ordered_json::array();
  // Maps keep the order that describe_image gave them.
  for (const LayoutMap& m : layout.maps) maps.push_back({{"kind", m.kind}, {"offset", m.offset}});
  doc["maps"] = maps;

  ordered_json regions = ordered_json::array();
  for (const LayoutRegion& r : layout.regions)
    regions.push_back({{"group", r.group == RegionGroup::boot ? "boot" : "main"},
                       {"index", r.index},
                       {"name", r.name},
                       {"start", r.start},
                       {"end", r.end},
                       {"used", r.used},
                       {"free", r.free},
                       {"damaged", r.damaged},
                       {"problems", kinds(layout, r.problems)}});
  doc["regions"] = regions;

  ordered_json modules = ordered_json::array();
  for (std::size_t i = 0; i < layout.modules.size(); ++i) {
    const LayoutModule& m = layout.modules[i];
    // A module refers to its region by name and to itself by its position within that region, not
    // by its index in layout.modules.
    ordered_json entry = {
        {"region", region_name(layout, m.row)},
        {"position", m.position},
        {"item", m.item},
        {"type_id", m.type_id},
        {"load_address", report_text::hex(m.load.segment, 4) + ":" + report_text::hex(m.load.offset, 4)},
        {"method", text(m.method)},
        {"offset", m.offset},
        {"header_size", m.header_size},
        {"packed_size", m.packed_size},
        {"original_size", m.original_size},
        {"length", m.length},
        {"stored_name", text(m.stored_name)},
        {"header_sum_ok", m.header_sum_ok},
        {"sum_byte_ok", m.sum_byte_ok},
        {"crc_ok", m.crc_ok},
        {"sha256", m.sha256 ? ordered_json(sha256_hex(*m.sha256)) : ordered_json(nullptr)},
        {"problems", kinds(layout, m.problems)},
    };
    // The "file" key is present only when a list is given; entries are matched to modules by
    // index, and a missing or empty entry writes null.
    if (files != nullptr)
      entry["file"] =
          i < files->size() && !(*files)[i].empty() ? ordered_json(text((*files)[i])) : ordered_json(nullptr);
    modules.push_back(std::move(entry));
  }
  doc["modules"] = modules;

  ordered_json microcode = ordered_json::array();
  for (const MicrocodeUpdate& u : layout.microcode)
    microcode.push_back({{"region", region_name(layout, u.row)},
                         {"module", layout.modules[static_cast<std::size_t>(u.module)].position},
                         {"flags", u.cell.flags},
                         {"revision", u.cell.revision},
                         {"signature", u.cell.signature}});
  doc["microcode"] = microcode;

  ordered_json problems = ordered_json::array();
  // problem_lines gives one line per problem in the same order, so lines[i] is the text of
  // layout.problems[i].
  const std::vector<std::string> lines = problem_lines(layout);
  for (std::size_t i = 0; i < layout.problems.size(); ++i) {
    const Problem& p = layout.problems[i];
    problems.push_back(
        {{"kind", problem_name(p.kind)},
         {"region", region_name(layout, p.row)},
         {"offset", p.offset},
         {"module", p.module >= 0 ? ordered_json(layout.modules[static_cast<std::size_t>(p.module)].position)
                                  : ordered_json(nullptr)},
         {"item", p.module >= 0 ? ordered_json(layout.modules[static_cast<std::size_t>(p.module)].item)
                                : ordered_json(nullptr)},
         {"text", lines[i]}});
  }
  doc["problems"] = problems;
  // dump(-1) writes one compact line and keeps non-ASCII as is; the replace handler turns invalid
  // UTF-8 left in strings not passed through text(), such as region and item names, into U+FFFD
  // instead of throwing.
  return doc.dump(-1, ' ', false, ordered_json::error_handler_t::replace) + "\n";
}

}  // namespace optmix
