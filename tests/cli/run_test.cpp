// The run's memory: the copy buffer is its first allocation; when it cannot be had the
// run ends with "Memory is not enough." and exit 10 before the image is read.  Requests
// are refused by this test program's own operator new, within a child process.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "cli/run.hpp"
#include "tests/support/scratch.hpp"

namespace {

// Requests above this many bytes fail while it is set (in the child only).
std::size_t refuse_above = SIZE_MAX;

}  // namespace

void* operator new(std::size_t bytes) {
  if (bytes > refuse_above) throw std::bad_alloc();
  if (void* p = std::malloc(bytes > 0 ? bytes : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t bytes) { return operator new(bytes); }
void* operator new(std::size_t bytes, const std::nothrow_t&) noexcept {
  if (bytes > refuse_above) return nullptr;
  return std::malloc(bytes > 0 ? bytes : 1);
}
void* operator new[](std::size_t bytes, const std::nothrow_t& tag) noexcept { return operator new(bytes, tag); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

TEST(RunMemory, NoCopyBufferEndsTheRunWithExitTenAndLeavesTheImage) {
  SKIP_ON_WINDOWS("each run is made in a forked child");
  struct Case {
    std::size_t refuse_above;
    int status;
  };
  for (const Case c : {Case{optmix::cli::COPY_BUFFER_SIZE - 1, 10}, Case{SIZE_MAX, 0}}) {
    SCOPED_TRACE(c.refuse_above);
    testimg::ScratchDir dir;
    const testimg::Bytes image_bytes = testimg::standard_image().bytes;
    dir.write("stn.bin", image_bytes);
    dir.write("VGA.BIN", testimg::Bytes(3000, 0x5A));
    const testimg::RunResult r = testimg::run_in_child([&] {
      testimg::CurrentDirGuard cwd(dir.path());
      const std::vector<std::string> args = {"stn.bin", "/vga", "VGA.BIN"};
      refuse_above = c.refuse_above;
      const int status = optmix::cli::Run().main(args);
      refuse_above = SIZE_MAX;
      std::fflush(stdout);
      std::_Exit(status);
    });
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    if (c.status == 10) {
      EXPECT_EQ(r.out, "Memory is not enough.\n");
      EXPECT_EQ(dir.read("stn.bin"), image_bytes);
      EXPECT_EQ(dir.entries(), (std::vector<std::string>{"VGA.BIN", "stn.bin"}));
    } else {
      EXPECT_NE(dir.read("stn.bin"), image_bytes);
    }
  }
}
