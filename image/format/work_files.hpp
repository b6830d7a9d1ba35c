// The working files: fixed names in the current directory that the tool writes during a
// run.  Every part of the tool takes the names from here.
#pragma once

#include <array>

inline constexpr const char* TEMP_FILE_NAME = "TEMP01";             // packing's output until it is complete
inline constexpr const char* DEFAULT_PACKED_NAME = "bios.rom";      // the packed-module file (stays)
inline constexpr const char* EXTRACT_BUFFER_NAME = "FILE_BUF.BIN";  // a module copied out of the image
inline constexpr const char* UNPACKED_FILE_NAME = "original.tmp";   // unpacking's output
inline constexpr const char* MICROCODE_FILE_NAME = "CPU_FILE.STV";  // the unpacked microcode for /D
inline constexpr const char* LOGO_WORK_FILE = "PelixBmp.bmp";       // the converted 16-colour logo
inline constexpr const char* BODY_WORK_FILE = "FILE_TEM.STV";       // an executable's body, a full-screen logo
inline constexpr const char* ACPI_MERGED = "ACPITBL.BIN";           // the merged ACPI table (stays)
inline constexpr const char* DEFAULT_EXTRACT_NAME = "extract.bin";  // extraction's default output

inline constexpr std::array<const char*, 9> WORK_FILE_NAMES = {
    TEMP_FILE_NAME,      DEFAULT_PACKED_NAME, EXTRACT_BUFFER_NAME, UNPACKED_FILE_NAME, MICROCODE_FILE_NAME,
    LOGO_WORK_FILE,      BODY_WORK_FILE,      ACPI_MERGED,         DEFAULT_EXTRACT_NAME,
};
