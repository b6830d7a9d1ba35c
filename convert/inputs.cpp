// The first bytes of an input, executables and the ACPI merge: an executable's body is
// what follows its header (the header paragraphs of its first bytes, times 16); the
// merged ACPI table is the body of the table executable followed by the table.
#include <algorithm>

#include "optmix/convert.hpp"

namespace optmix {

InputPeek::InputPeek(std::span<const std::uint8_t> input) {
  length = std::min(input.size(), SIZE);
  // Not memcpy: an empty input may have no data pointer at all.
  std::copy_n(input.begin(), length, bytes);
}

std::span<const std::uint8_t> executable_body(std::span<const std::uint8_t> executable) {
  const std::size_t offset = InputPeek(executable).body_offset();
  return offset < executable.size() ? executable.subspan(offset) : std::span<const std::uint8_t>();
}

std::vector<std::uint8_t> merge_acpi_table(std::span<const std::uint8_t> executable,
                                           std::span<const std::uint8_t> table) {
  const std::span<const std::uint8_t> body = InputPeek(executable).is_executable() ? executable_body(executable)
                                                                                   : executable;
  std::vector<std::uint8_t> merged(body.begin(), body.end());
  merged.insert(merged.end(), table.begin(), table.end());
  return merged;
}

}  // namespace optmix
