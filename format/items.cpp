// The item table (44 rows in fixed order: both lookups return the first match) and the
// ASCII letter-case folding that item names are compared with.
#include "optmix/items.hpp"

namespace optmix {

// Each row holds kind, load text, type id and name. Both lookups scan from row 0, so row order
// decides which row a duplicate would resolve to; OTHER, BOOT and D share the load text "7000:0"
// but have distinct type ids 0x3333, 0x4444 and 0xFFFF.
const ItemEntry item_table[ITEM_COUNT] = {
    {KIND_OTHER, "7000:0", 0x3333, "OTHER"},
    {KIND_CPUCODE, "4001:0", 0x4001, "Cpucode"},
    {KIND_EPA, "4002:0", 0x4002, "EPA"},
    {KIND_ACPITBL, "4003:0", 0x4003, "ACPITBL"},
    {4, "4004:0", 0x4004, "SCSI"},
    {5, "4005:0", 0x4005, "SCSI1"},
    {6, "4006:0", 0x4006, "NCR"},
    {7, "4007:0", 0x4007, "VRS"},
    {8, "4008:0", 0x4008, "ATA"},
    {9, "4009:0", 0x4009, "ATA1"},
    {10, "4010:0", 0x4010, "VRSLOGO"},
    {11, "4011:0", 0x4011, "NET"},
    {12, "4012:0", 0x4012, "NET1"},
    {13, "4013:0", 0x4013, "VGA"},
    {14, "4015:0", 0x4015, "RAPIDUP"},
    {15, "A000:0", 0xA000, "ACPI"},
    {KIND_BOOT, "7000:0", 0x4444, "BOOT"},
    {KIND_SYS, "5000:0", 0x5000, "SYS"},
    {KIND_D, "7000:0", 0xFFFF, "D"},
    {KIND_ENGLISHPOST, "2400:0", 0x2400, "ENGLISHPOST"},
    {23, "2601:0", 0x2601, "SPANISHPOST"},
    {24, "7001:0", 0x7001, "SPANISHSETUP"},
    {25, "2602:0", 0x2602, "FRENCHPOST"},
    {26, "7002:0", 0x7002, "FRENCHSETUP"},
    {27, "2603:0", 0x2603, "CHINESEPOST"},
    {28, "7003:0", 0x7003, "CHINESESETUP"},
    {29, "2803:0", 0x2803, "CHINESEFONT"},
    {30, "2604:0", 0x2604, "CHINESESPOST"},
    {31, "7004:0", 0x7004, "CHINESESSETUP"},
    {32, "2804:0", 0x2804, "CHINESESFONT"},
    {33, "2605:0", 0x2605, "JAPANESEPOST"},
    {34, "7005:0", 0x7005, "JAPANESESETUP"},
    {35, "2805:0", 0x2805, "JAPANESEFONT"},
    {36, "2606:0", 0x2606, "GERMANPOST"},
    {37, "7006:0", 0x7006, "GERMANSETUP"},
    {38, "2607:0", 0x2607, "KOREANPOST"},
    {39, "7007:0", 0x7007, "KOREANSETUP"},
    {40, "2807:0", 0x2807, "KOREANFONT"},
    {41, "2608:0", 0x2608, "ITALIANPOST"},
    {42, "7008:0", 0x7008, "ITALIANSETUP"},
    {43, "2609:0", 0x2609, "RUSSIANPOST"},
    {44, "7009:0", 0x7009, "RUSSIANSETUP"},
    {KIND_LOGO256, "4014:0", 0x4014, "LOGO256"},
    {KIND_LOGO, "4000:0", 0x4000, "LOGO"},
};

// Linear scan comparing whole names without regard to ASCII case, so "vga" and "Vga" both give row
// 13; -1 when nothing matches, an empty name included.
int find_item(std::string_view name) {
  for (std::size_t row = 0; row < ITEM_COUNT; ++row)
    if (equal_ignoring_ascii_case(name, item_table[row].name)) return static_cast<int>(row);
  return -1;
}

// Only the low 16 bits of a row's type id are compared, and the first matching row wins; 0x4013
// gives row 13 (VGA), and an unknown id such as 0x1234 gives -1.
int find_item_by_type_id(std::uint16_t type_id) {
  for (std::size_t row = 0; row < ITEM_COUNT; ++row)
    if ((item_table[row].type_id & 0xFFFF) == type_id) return static_cast<int>(row);
  return -1;
}

// The first row of kind KIND_CPUCODE, here 0x4001; 0 when no row has that kind.
std::uint16_t microcode_type_id() {
  for (const ItemEntry& row : item_table)
    if (row.kind == KIND_CPUCODE) return static_cast<std::uint16_t>(row.type_id);
  return 0;
}

// Copies the text, then lowers each byte in place; bytes outside A-Z, those above 0x7F included,
// come out unchanged.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

// The length check comes first, so a prefix never matches: "VG" against "VGA" is false.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

}  // namespace optmix
