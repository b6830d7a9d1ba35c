// The one reset of every subsystem's state record.
#include "driver/reset.hpp"

#include <cstdio>

#include "driver/run.hpp"
#include "image/format/allocation.hpp"
#include "image/format/module.hpp"
#include "image/pack.hpp"
#include "image/window.hpp"
#include "lzh/lzh.hpp"

namespace {

void close_stream(std::FILE*& stream) {
  if (stream != nullptr) std::fclose(stream);
  stream = nullptr;
}

}  // namespace

void reset_all_state() {
  close_stream(streams.source_stream);
  close_stream(streams.packed_stream);
  close_stream(streams.archive_stream);
  reset_image_state();  // closes the image file
  reset_codec_state();
  reset_pack_state();
  reset_lzh_state();
  reset_run_state();
  reset_allocation_state();
}
