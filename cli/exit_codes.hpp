// Every exit status the tool can end with, in one place.  Each end of a run names one of
// these.
#pragma once

namespace optmix::cli {

inline constexpr int EXIT_NORMAL = 0;           // normal end, image written back when it changed
inline constexpr int EXIT_USAGE = 1;            // usage text, "Bad usage.", refused address, fatal errors
inline constexpr int EXIT_DAMAGED = 2;          // --check, --extract-all: the image has problems
inline constexpr int EXIT_NOT_CARRIED_OUT = 3;  // --strict: a pair not carried out; --apply: no room
inline constexpr int EXIT_NO_MEMORY = 10;       // the copy buffer cannot be allocated
inline constexpr int EXIT_NO_OPERAND = 52;      // an option that needs an operand has none
inline constexpr int EXIT_OPEN_INPUT = 54;      // an input file or ACPITBL.EXE cannot be opened
inline constexpr int EXIT_PACKED_INPUT = 55;    // the input is already LZH-packed
inline constexpr int EXIT_BITMAP_SIZE = 57;     // a logo bitmap larger than 640 x 480
inline constexpr int EXIT_BAD_IMAGE = 75;       // the image cannot be loaded or identified

}  // namespace optmix::cli
