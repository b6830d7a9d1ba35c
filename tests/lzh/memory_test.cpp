// The block coder's buffer under an allocation limit: refused requests shrink it by a
// tenth at a time, and below 4096 bytes the run ends with "Out of memory.".  The buffer
// is allocated once per process, so each case runs in a fresh copy of this program (the
// "threadsafe" death-test style starts the program again for the one test).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "image/format/allocation.hpp"
#include "lzh/block_coder_internal.hpp"
#include "tests/lzh/lzh_test_support.hpp"
#include "tools/support/codec_inputs.hpp"

namespace {

class BlockBufferDeathTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(BlockBufferDeathTest, RefusedRequestsShrinkItByTenthsAndPackingStillWorks) {
  // 16384 -> 14742 -> 13266 -> 11934 -> 10737 -> 9657, the first within 10000 bytes.
  EXPECT_EXIT(
      {
        lzhtest::reset_everything();
        allocation.limit = 10000;
        const lzhtest::Bytes input = codec_inputs::text(100000);
        const lzhtest::Compressed c = lzhtest::compress(input);
        if (block_coder.symbol_buffer_size != 9657) std::_Exit(2);
        if (c.incompressible || lzhtest::decompress(c.packed, input.size()).out != input) std::_Exit(3);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(BlockBufferDeathTest, BelowFourKiBTheRunEndsOutOfMemory) {
  EXPECT_EXIT(
      {
        lzhtest::reset_everything();
        allocation.limit = 4095;
        std::fflush(stdout);
        ::dup2(STDERR_FILENO, STDOUT_FILENO);  // fatal prints on stdout; death tests see stderr
        lzhtest::compress(codec_inputs::text(1000));
      },
      ::testing::ExitedWithCode(1), "^Out of memory\\.\n$");
}

}  // namespace
