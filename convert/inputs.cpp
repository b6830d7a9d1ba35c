// The first bytes of an input, executables and the ACPI merge: an executable's body is
// what follows its header (the header paragraphs of its first bytes, times 16); the
// merged ACPI table is the body of the table executable followed by the table.
#include <algorithm>

#include "optmix/convert.hpp"
#include "optmix/items.hpp"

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
  const std::span<const std::uint8_t> body =
      InputPeek(executable).is_executable() ? executable_body(executable) : executable;
  std::vector<std::uint8_t> merged(body.begin(), body.end());
  merged.insert(merged.end(), table.begin(), table.end());
  return merged;
}

PreparedInput prepare_input(std::span<const std::uint8_t> input, std::int32_t item_kind, bool logo_palette_flag) {
  PreparedInput prepared;
  prepared.input_part = input;
  const InputPeek peek(input);
  if (peek.is_packed()) {
    prepared.status = PreparedInput::Status::packed_input;
  } else if (peek.is_bitmap() && item_kind == KIND_LOGO256) {
    prepared.route = PreparedInput::Route::fullscreen_logo;
    if (!prepare_fullscreen_logo(input, prepared.converted))
      prepared.status = PreparedInput::Status::invalid_fullscreen;
  } else if (peek.is_bitmap()) {
    prepared.route = PreparedInput::Route::logo;
    const bool epa = item_kind == KIND_EPA;
    if (convert_logo_bitmap(input, epa, epa || !logo_palette_flag, prepared.converted, prepared.width,
                            prepared.height) == LogoStatus::too_large)
      prepared.status = PreparedInput::Status::logo_too_large;
  } else if (peek.is_executable()) {
    prepared.route = PreparedInput::Route::executable;
    prepared.input_part = executable_body(input);
  }
  return prepared;
}

}  // namespace optmix
