// The item table: the module kinds the command line names and the listing shows, each
// with its load address (whose segment is the module's type id).  Item names are
// compared in ASCII letter case only: A-Z match a-z, every other byte only itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace optmix {

// What a front end does with an item.  The numbers are fixed; kind 19 has no row.
enum ItemKind : std::int32_t {
  KIND_OTHER = 0,
  KIND_CPUCODE = 1,
  KIND_EPA = 2,
  KIND_ACPITBL = 3,
  KIND_BOOT = 16,
  KIND_SYS = 17,
  KIND_ENGLISHPOST = 18,
  KIND_D = 20,
  KIND_LOGO = 21,
  KIND_LOGO256 = 22,
};

struct ItemEntry {
  std::int32_t kind;
  char load_text[8];      // "4013:0", NUL-padded
  std::uint32_t type_id;  // only the low 16 bits are used
  char name[16];          // the option name without its leading "/", NUL-padded
};

inline constexpr std::size_t ITEM_COUNT = 44;
extern const ItemEntry item_table[ITEM_COUNT];

// Row (0 to 43) whose name equals `name` ignoring ASCII letter case (no prefix
// matching), or -1.
int find_item(std::string_view name);

// First row whose type id (low 16 bits) equals `type_id`, or -1.
int find_item_by_type_id(std::uint16_t type_id);

// The type id of the first row of kind KIND_CPUCODE: the microcode module's.
std::uint16_t microcode_type_id();

// `c` with A-Z turned into a-z; `text` likewise.
inline char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
std::string ascii_lower(std::string_view text);

// True when `a` and `b` have the same length and equal bytes after ascii_lower.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b);

}  // namespace optmix
