// The microcode table of the listing: one 16-character cell per update of the unpacked
// microcode module, four to a line.
//
// Invariants: every read is of a fixed size inside the bytes, and one that would pass
// their end stops the table quietly; the entry position only grows, so the table always
// ends.  The last line of a table whose update count is not a multiple of four ends with
// the separator and no line break.
#include "optmix/module.hpp"
#include "optmix/report.hpp"
#include "report/text_internal.hpp"

namespace optmix {

namespace {

constexpr std::size_t OFFSET_TABLE_START = 8;
constexpr std::size_t UPDATE_HEADER_BYTES = 48;
constexpr std::size_t UPDATE_REVISION = 4;
constexpr std::size_t UPDATE_SIGNATURE = 12;
constexpr std::size_t UPDATE_FLAGS = 24;
constexpr std::uint32_t END_OF_TABLE = 0xFFFF;

}  // namespace

std::vector<MicrocodeCell> microcode_cells(std::span<const std::uint8_t> unpacked) {
  std::vector<MicrocodeCell> cells;
  for (std::size_t entry_at = OFFSET_TABLE_START; entry_at <= unpacked.size() && unpacked.size() - entry_at >= 4;
       entry_at += 4) {
    const std::uint32_t header_at = read_le(&unpacked[entry_at], 2);
    if (header_at == END_OF_TABLE) break;
    if (header_at > unpacked.size() || unpacked.size() - header_at < UPDATE_HEADER_BYTES) break;
    const std::uint8_t* header = &unpacked[header_at];
    cells.push_back(MicrocodeCell{header[UPDATE_FLAGS], header[UPDATE_REVISION],
                                  static_cast<std::uint16_t>(read_le(header + UPDATE_SIGNATURE, 2))});
  }
  return cells;
}

std::string microcode_table(std::span<const std::uint8_t> unpacked) {
  using report_text::hex;
  std::string text =
      "\n     ** Micro Code Information **\n"
      "Update ID  CPUID  |  Update ID  CPUID  |  Update ID  CPUID  |  Update ID  CPUID\n"
      "------------------+--------------------+--------------------+------------------\n";
  unsigned cells = 0;
  for (const MicrocodeCell& cell : microcode_cells(unpacked)) {
    text.append("   ").append(hex(cell.flags, 2)).append("  ").append(hex(cell.revision, 2));
    text.append("   ").append(hex(cell.signature, 4));
    ++cells;
    text += cells % 4 == 0 ? "\n" : "  |  ";
  }
  return text;
}

}  // namespace optmix
