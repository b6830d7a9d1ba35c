// Unpacking's output when the file system refuses it: under a file-size limit, a chunk
// written past the limit and a last partial chunk that fails only when the output is
// closed both end the run with "Unable to write" and leave the image as it was.
#include <gtest/gtest.h>

#include <string>

#include "tests/e2e/e2e_support.hpp"

using e2e::Bytes;

TEST(ExtractUnderAFileSizeLimit, AnOutputPastTheLimitEndsWithUnableToWrite) {
  SKIP_ON_WINDOWS("needs a file-size limit (ulimit -f)");
  // Eight of unpacking's 8192-byte chunks.
  constexpr std::size_t limit = 65536;
  struct Case {
    const char* name;
    std::size_t original_size;
  };
  const Case cases[] = {
      {"a whole chunk past the limit fails as it is written", limit + 8192},
      {"a last short chunk stays buffered and fails when the output is closed", limit + 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testimg::ScratchDir dir;
    dir.write("stn.bin", testimg::standard_image().bytes);
    dir.write("VGA.BIN", e2e::code_like(c.original_size, 3));
    ASSERT_EQ(testimg::run_optmix(dir, {"stn.bin", "/vga", "VGA.BIN"}).status, 0);
    ASSERT_LT(dir.read("bios.rom").size(), limit / 2);  // the packed module is well within
    const Bytes image = dir.read("stn.bin");

    const testimg::RunResult r = testimg::run_program_with_file_size_limit(
        OPTMIX_BINARY, dir.path(), {"stn.bin", "/vga", "extract", "VGA.OUT"}, limit);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Unable to write\n");
    EXPECT_EQ(dir.read("stn.bin"), image);
    EXPECT_FALSE(dir.exists("VGA.OUT"));

    // Without the limit the same extract gives the original bytes.
    const testimg::RunResult again = testimg::run_optmix(dir, {"stn.bin", "/vga", "extract", "VGA.OUT"});
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(dir.read("VGA.OUT"), dir.read("VGA.BIN"));
  }
}
