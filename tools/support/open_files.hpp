// How many files the process has open, for checks that an operation closed what it opened.
#pragma once

namespace testimg {

// The process's open descriptors (from /proc/self/fd; the C runtime's on Windows); only
// differences between two calls mean anything.
int open_file_count();

}  // namespace testimg
