// The working files: fixed names in the current directory that a run writes as results
// of its pairs, and the default name of an extraction's output.
#pragma once

#include <array>

namespace optmix::cli {

inline constexpr const char* TEMP_FILE_NAME = "TEMP01";             // the packed module until it is complete
inline constexpr const char* PACKED_FILE_NAME = "bios.rom";         // the packed-module file of the last add
inline constexpr const char* ACPI_MERGED = "ACPITBL.BIN";           // the merged ACPI table
inline constexpr const char* DEFAULT_EXTRACT_NAME = "extract.bin";  // extraction's default output

// The working files an image may never be: the run rewrites and removes them.
inline constexpr std::array<const char*, 3> WORK_FILE_NAMES = {TEMP_FILE_NAME, PACKED_FILE_NAME, ACPI_MERGED};
// What an add writes besides the image; the ACPI merge writes ACPI_MERGED too.
inline constexpr std::array<const char*, 2> ADD_WRITES = {TEMP_FILE_NAME, PACKED_FILE_NAME};
inline constexpr std::array<const char*, 3> MERGE_WRITES = {TEMP_FILE_NAME, PACKED_FILE_NAME, ACPI_MERGED};

}  // namespace optmix::cli
