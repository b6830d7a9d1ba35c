// The layout of an image as data: its maps, regions, modules (each unpacked in memory
// and checked), microcode updates and every problem found, for the machine-readable
// document, the check of an image and front ends that draw it.  The figures are the
// listing's: the same walk, the same sizes, the same totals.  Nothing here prints,
// touches a file or ends the process.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "optmix/image.hpp"
#include "optmix/lzh.hpp"
#include "optmix/module.hpp"
#include "optmix/report.hpp"
#include "optmix/sha256.hpp"

namespace optmix {

// What can be wrong with an image, region by region and module by module.
enum class ProblemKind {
  region_outside_image,  // a region in use reaches outside the image's bytes
  region_overlaps,       // a region in use overlaps an area map or another region
  chain_invalid,         // a chain position holds neither a module nor free space
  header_past_window,    // a module header reaches past the window's top
  module_past_region,    // a module runs past its region's end
  tail_not_erased,       // a tail too short for a free-space marker is not erased
  header_sum,            // a module header's sum does not match
  sum_byte,              // a module's sum byte does not match its bytes
  unknown_method,        // a module's method is not one the tool unpacks
  no_header,             // a module's header byte is 0: nothing to unpack
  bad_table,             // damaged -lh5- code tables
  short_stored,          // stored data shorter than the original size
  ran_out,               // the packed data ends before the original size
  crc_mismatch,          // the unpacked bytes do not have the header's CRC
};

// The stable name of a problem kind in the document ("crc_mismatch", ...).
const char* problem_name(ProblemKind kind);

struct Problem {
  ProblemKind kind;
  int row = -1;              // region row
  std::uint32_t offset = 0;  // window offset of the position, or the region's start
  int module = -1;           // index into Layout::modules, or -1
};

struct LayoutMap {
  const char* kind;          // "boot", "marker", "main", "packed"
  std::uint32_t offset = 0;  // window offset of the record
};

struct LayoutRegion {
  int row = 0;
  RegionGroup group = RegionGroup::main;
  int index = 0;            // 0 or 1 within its group
  std::string name;         // as the listing shows it
  std::uint32_t start = 0;  // window offsets; end: one past the last byte
  std::uint32_t end = 0;
  std::uint32_t used = 0;     // the listing's "Total compressed code size"
  std::uint32_t free = 0;     // its "Remain compress code space"
  bool damaged = false;       // never changed by insertion or release
  std::vector<int> problems;  // indexes into Layout::problems
};

struct LayoutModule {
  int row = 0;
  int position = 0;          // its number in the region, as the listing's "No."
  std::uint32_t offset = 0;  // window offset
  std::string item;          // the listing's Item-Name, without padding
  std::uint16_t type_id = 0;
  LoadAddress load;
  std::string method;             // the five method bytes, as stored
  unsigned header_size = 0;       // H + 2
  std::uint32_t packed_size = 0;  // as stored
  std::uint32_t original_size = 0;
  std::uint32_t length = 0;  // the listing's Compressed-Size: H + packed size + 4
  std::string stored_name;
  bool header_sum_ok = false;
  bool sum_byte_ok = false;
  bool crc_ok = false;
  std::optional<Sha256> sha256;  // of the original bytes; none when they cannot be unpacked
  std::vector<int> problems;     // indexes into Layout::problems
};

// An update of the microcode module a region's listing shows (its first one).
struct MicrocodeUpdate {
  int row = 0;
  int module = -1;  // index into Layout::modules
  MicrocodeCell cell;
};

struct Layout {
  std::uint32_t image_size = 0;
  std::vector<LayoutMap> maps;
  std::vector<LayoutRegion> regions;  // the regions in use, in table order
  std::vector<LayoutModule> modules;  // in listing order
  std::vector<MicrocodeUpdate> microcode;
  std::vector<Problem> problems;  // in walking order
};

// Walks every region in use as the listing does, unpacks every module it can with
// `decoder` (the original bytes are hashed, not kept) and gathers every problem.  The
// image is untrusted and never changed.
Layout describe_image(const Image& image, lzh::Decoder& decoder);

// The layout as the JSON document "optmix-layout" version 1 (one line, ending in a line
// break): `image_name` as given, the image's SHA-256, and, when `files` is given (one
// name per module, empty for none), a "file" for each module: a manifest.  Names that are
// not UTF-8 are written with each byte above 0x7F as the code point of the same value.
std::string layout_json(const Layout& layout, const std::string& image_name, const Sha256& image_sha256,
                        const std::vector<std::string>* files = nullptr);

// One line per problem ("REGION: at OFFSET, ITEM: what"), for a check of the image.
std::vector<std::string> problem_lines(const Layout& layout);

}  // namespace optmix
