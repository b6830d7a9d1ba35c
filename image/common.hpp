// The region operations: inserting a packed module into the regions of the target
// group, releasing and extracting modules of a type id.  All work on the window;
// nothing reaches the image file before write-back.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

// Places the module of the open packed-module file into the first region of the target
// group that takes it (rows 0 to 3 in order).  Prints "No enough space for adding ROM.\n"
// when none does.  The file is only seeked and read.
void insert_module(std::FILE* packed_file, std::uint16_t type_id);

// 0: placed in region `row`; -1: this region did not take it (unchanged).  Prints
// "BIOS Invalid \n" for a damaged region (region_damaged), a chain position that holds
// neither a module nor the free-space marker, and a chain after the module to replace
// that runs past the region end.  A tail too short for a marker ends the chain and takes
// nothing (no message).  The region described by the packed map (packmap_mode, row 2)
// may be grown downwards, also at an erased short tail; a growth or walk that would
// leave the window, make the image longer than 1 MiB or the packed map's start field 0
// is refused (-1, no message).  A packed-module file shorter than its header claims is
// refused.  A row beyond the table prints "internal error image/common.cpp 274\n" and
// ends the process with -1.
int insert_into_region(int row, std::FILE* packed_file, std::uint16_t type_id);

// True when row `row` is in use and damaged: it reaches outside the image's bytes, or
// overlaps an area-map record that loading found (boot-block map, kernel marker, main
// map, the packed map in packmap_mode) or another region in use.  A damaged region is
// listed and extracted from, but insertion and release never change it.
bool region_damaged(int row);

// Removes the module of `length` bytes at `pos`: the modules after it move down as their
// lengths lead, whatever their method bytes, and the rest of the region up to
// `region_end` is filled with 0xFF.  Moving stops at the free-space marker, at a tail too
// short for one and before a length that runs past the region.  Arguments outside the
// window or the region change nothing.
void close_gap(std::uint32_t pos, std::uint32_t length, std::uint32_t region_end);

// 0 when at least one region of the target group released a module of `type_id`, 1 when
// none did.
int release_module(std::uint16_t type_id);
// 0: the row's first module of `type_id` was removed; 1: none, the row is damaged, the
// chain before it is broken or the module runs past the region, or a length after it
// would carry the chain past the region end (nothing changed).  A row beyond the table
// prints "internal error image/common.cpp 541\n" and ends the process with -1.
int release_from_region(int row, std::uint16_t type_id);

// 0 when the first module of `type_id` (rows in table order) was unpacked into
// `output_name`, 1 when none was found or the output could not be given that name.  An
// output that is the image file itself is refused ("NAME: the output would replace the
// image" on stderr).  The output gets its name in one step (move_to_output), also on
// another file system; a working file that cannot be made, or an output name that
// cannot be given, is reported on stderr.
// Unpacking may end the run (fatal "Header sum error", "Can't read", "Bad table").
int extract_module(std::uint16_t type_id, const std::string& output_name);
// Per row; leaves no "FILE_BUF.BIN" or "original.tmp" behind.  A row beyond the table
// prints "internal error image/common.cpp 462\n" and ends the process with -1.
int extract_from_region(int row, std::uint16_t type_id, const std::string& output_name);
