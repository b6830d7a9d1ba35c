// What the packing driver and the run reset still reach under the codec's old header
// name while they move to optmix/lzh.hpp: the driver's three file streams and the reset
// of the codec objects it owns.  Both are defined by the packing driver
// (image/pack.cpp), not by the codec, which holds no state of its own.
#pragma once

#include <cstdio>

#include "optmix/lzh.hpp"

// The packing driver's streams: the file being packed, the packed-module file being
// written, and the module file being unpacked.
struct CodecStreams {
  std::FILE* source_stream = nullptr;
  std::FILE* packed_stream = nullptr;
  std::FILE* archive_stream = nullptr;
};
extern CodecStreams streams;

// Puts the packing driver's Encoder and Decoder back to program start (they behave the
// same either way: nothing carries over between streams).
void reset_lzh_state();
