// The driver's shared pieces: ASCII case folding, the reset of every subsystem, and the
// run's end when the copy buffer cannot be allocated.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "driver/ascii_case.hpp"
#include "driver/reset.hpp"
#include "driver/run.hpp"
#include "image/format/allocation.hpp"
#include "image/format/module.hpp"
#include "image/pack.hpp"
#include "image/window.hpp"
#include "lzh/lzh.hpp"
#include "tests/support/scratch.hpp"

TEST(AsciiCase, OnlyTheLettersAToZFold) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  const Case cases[] = {
      {"Release", "release", true},
      {"EXTRACT", "extract", true},
      {"vga.BIN", "VGA.bin", true},
      {"", "", true},
      {"vga", "vga ", false},
      {"@[\\]^_", "`{|}~\x7F", false},       // 0x40, 0x5B-0x5F differ from their +0x20 partners
      {"\xC9T\xC9", "\xE9t\xE9", false},     // bytes above 0x7F are not letters
      {"\xC9T\xC9", "\xC9t\xC9", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a + " / " + c.b);
    EXPECT_EQ(equal_ignoring_ascii_case(c.a, c.b), c.equal);
    EXPECT_EQ(equal_ignoring_ascii_case(c.b, c.a), c.equal);
  }
  EXPECT_EQ(ascii_lower("AZaz@[`{\xC9"), "azaz@[`{\xC9");
}

TEST(ResetAllState, EverySubsystemIsBackAtProgramStartAndStreamsAreClosed) {
  // What a run that ended inside packing leaves behind: open codec streams and state.
  streams.source_stream = testimg::temp_stream();
  streams.packed_stream = testimg::temp_stream();
  streams.archive_stream = testimg::temp_stream();
  image.target_group = 1;
  codec.packed_size = 77;
  pack_state.load_text = "6000:0";
  run.current_row = 5;
  allocation.limit = 0;

  reset_all_state();
  EXPECT_EQ(streams.source_stream, nullptr);
  EXPECT_EQ(streams.packed_stream, nullptr);
  EXPECT_EQ(streams.archive_stream, nullptr);
  EXPECT_EQ(image.target_group, 0);
  EXPECT_EQ(codec.packed_size, 0u);
  EXPECT_EQ(pack_state.load_text, PackState{}.load_text);
  EXPECT_EQ(run.current_row, -1);
  EXPECT_EQ(allocation.limit, AllocationState{}.limit);
  EXPECT_FALSE(allocation_refused(COPY_BUFFER_SIZE));
}

TEST(RunMemory, NoCopyBufferEndsTheRunWithExitTenAndLeavesTheImage) {
  SKIP_ON_WINDOWS("each run is made in a forked child");
  // The copy buffer is the run's first allocation through the seam: refused, the run ends
  // before the image is read; granted (and nothing else refused), the add goes through.
  struct Case {
    std::size_t limit;
    int status;
  };
  for (const Case c : {Case{0, 10}, Case{COPY_BUFFER_SIZE - 1, 10}, Case{COPY_BUFFER_SIZE, 0}}) {
    SCOPED_TRACE(c.limit);
    testimg::ScratchDir dir;
    const testimg::Bytes image_bytes = testimg::standard_image().bytes;
    dir.write("stn.bin", image_bytes);
    dir.write("VGA.BIN", testimg::Bytes(3000, 0x5A));
    const testimg::RunResult r = testimg::run_in_child([&] {
      testimg::CurrentDirGuard cwd(dir.path());
      reset_all_state();
      allocation.limit = c.limit;
      std::vector<std::string> args = {"optmix", "stn.bin", "/vga", "VGA.BIN"};
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      run_optmix(static_cast<int>(argv.size()), argv.data());
    });
    EXPECT_EQ(r.status, c.status);
    if (c.status == 10) {
      EXPECT_EQ(r.out, "Memory is not enough.\n");
      EXPECT_EQ(dir.read("stn.bin"), image_bytes);
      EXPECT_EQ(dir.entries(), (std::vector<std::string>{"VGA.BIN", "stn.bin"}));
    } else {
      EXPECT_NE(dir.read("stn.bin"), image_bytes);
    }
  }
}
