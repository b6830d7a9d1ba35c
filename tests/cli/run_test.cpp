// The run's memory: the copy buffer is its first allocation; when it cannot be had the
// run ends with "Memory is not enough." and exit 10 before the image is read.  Any other
// allocation that fails, the image window's included, ends the run with "Out of memory."
// and exit 1, the image as it was and no temporary or failing-pair file left.  Requests
// are refused by this test program's own operator new, within a child process.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "cli/run.hpp"
#include "tests/support/scratch.hpp"

namespace {

// Requests above this many bytes fail while it is set (in the child only).
std::size_t refuse_above = SIZE_MAX;
// When positive, the request that brings it to 0 fails (in the child only).
long refuse_in = 0;

}  // namespace

void* operator new(std::size_t bytes) {
  if (bytes > refuse_above) throw std::bad_alloc();
  if (refuse_in > 0 && --refuse_in == 0) throw std::bad_alloc();
  if (void* p = std::malloc(bytes > 0 ? bytes : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t bytes) { return operator new(bytes); }
void* operator new(std::size_t bytes, const std::nothrow_t&) noexcept {
  if (bytes > refuse_above) return nullptr;
  if (refuse_in > 0 && --refuse_in == 0) return nullptr;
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

namespace {

// Runs the tool in a child on a fresh directory, with the `nth` request for memory of the
// run refused (0: none) or every request above `above` bytes.
struct Refused {
  testimg::RunResult result;
  std::vector<std::string> entries;
  testimg::Bytes image;
};
Refused run_refusing(const std::vector<std::string>& args, long nth, std::size_t above,
                     const std::function<void(const testimg::ScratchDir&)>& prepare) {
  testimg::ScratchDir dir;
  dir.write("stn.bin", testimg::standard_image().bytes);
  dir.write("VGA.BIN", testimg::Bytes(3000, 0x5A));
  prepare(dir);
  Refused r;
  r.result = testimg::run_in_child([&] {
    testimg::CurrentDirGuard cwd(dir.path());
    refuse_in = nth;
    refuse_above = above;
    const int status = optmix::cli::Run().main(args);
    refuse_in = 0;
    refuse_above = SIZE_MAX;
    std::fflush(stdout);
    std::_Exit(status);
  });
  r.entries = dir.entries();
  r.image = dir.read("stn.bin");
  return r;
}

}  // namespace

// The image window (1 MiB) refused: "Out of memory.", exit 1, nothing written.
TEST(RunMemory, NoWindowEndsTheRunWithOutOfMemory) {
  SKIP_ON_WINDOWS("each run is made in a forked child");
  const Refused r = run_refusing({"stn.bin", "/vga", "VGA.BIN"}, 0, 0x80000, [](const testimg::ScratchDir&) {});
  EXPECT_EQ(r.result.status, 1);
  EXPECT_EQ(r.result.out, "Out of memory.\n");
  EXPECT_EQ(r.image, testimg::standard_image().bytes);
  EXPECT_EQ(r.entries, (std::vector<std::string>{"VGA.BIN", "stn.bin"}));
}

// Every request of a run refused in turn, on command lines that list, extract, release,
// add and merge: each run ends normally, or with "Memory is not enough." (10, the copy
// buffer), or with "Out of memory." (1); never otherwise (a crash, an abort).  A run that
// fails leaves the image as it was and no temporary file; of the working files only those
// of pairs that ended well stay, as a run that was not refused leaves them.
TEST(RunMemory, EveryRefusedAllocationEndsTheRunCleanly) {
  SKIP_ON_WINDOWS("each run is made in a forked child");
  struct Line {
    std::vector<std::string> args;
  };
  const Line lines[] = {
      {{"stn.bin", "/D", "/vga", "VGA.BIN", "/vga", "extract", "out.bin", "/vga", "release"}},
      {{"stn.bin", "/vga", "VGA.BIN", "/net", "VGA.BIN"}},
      {{"stn.bin", "/acpitbl"}},
  };
  auto prepare = [](const testimg::ScratchDir& d) {
    d.write("ACPITBL.EXE", testimg::Bytes(2000, 0x33));
    d.write("DSDT.AML", testimg::Bytes(500, 0x44));
  };
  for (const Line& line : lines) {
    SCOPED_TRACE(line.args[1]);
    const Refused clean = run_refusing(line.args, 0, SIZE_MAX, prepare);
    ASSERT_EQ(clean.result.status, 0);
    int refused_runs = 0;
    for (long nth = 1;; ++nth) {
      ASSERT_LT(nth, 20000) << "the run never ended normally";
      const Refused r = run_refusing(line.args, nth, SIZE_MAX, prepare);
      SCOPED_TRACE("request " + std::to_string(nth) + " refused");
      if (r.result.status == 0) {
        // The refused request came after the run's last: the run is the clean one.
        EXPECT_EQ(r.result.out, clean.result.out);
        EXPECT_EQ(r.entries, clean.entries);
        break;
      }
      ++refused_runs;
      if (r.result.status == 10) {
        EXPECT_EQ(r.result.out, "Memory is not enough.\n");
      } else {
        ASSERT_EQ(r.result.status, 1) << r.result.out << r.result.err;
        const std::string end = "Out of memory.\n";
        ASSERT_GE(r.result.out.size(), end.size());
        EXPECT_EQ(r.result.out.substr(r.result.out.size() - end.size()), end);
      }
      EXPECT_TRUE(r.image == testimg::standard_image().bytes)
          << "exit " << r.result.status << " but the image changed; output: " << r.result.out;
      for (const std::string& name : r.entries)
        EXPECT_TRUE(std::find(clean.entries.begin(), clean.entries.end(), name) != clean.entries.end())
            << name << " left behind";
    }
    EXPECT_GT(refused_runs, 10);
  }
}
