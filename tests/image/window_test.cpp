// Loading and identifying images: the three map searches, their bounds and flags, the
// load refusals, and the checked write-back.
#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>

#include "driver/reset.hpp"
#include "image/window.hpp"
#include "tests/support/scratch.hpp"
#include "tools/support/image_builder.hpp"

using testimg::Bytes;
using testimg::ImageBuilder;
using L = testimg::StandardLayout;

namespace {

// Start and end of one region as load_image records them; NONE, with 0 for both, stands for a
// region the image has no map for.
struct Bounds {
  std::uint32_t start, end;
};

// One built image and what load_image must make of it: its result, the four region bounds in table
// order, and the boot-only and packed-map flags.
struct MapCase {
  const char* name;
  std::function<ImageBuilder()> build;
  int result;                // of load_image
  Bounds rows[4];            // expected region bounds when result is 0
  bool boot_only = false;
  bool packmap = false;
};

// The default size, 0x100000, is the full window, and the builder's bytes are all zero, as the
// all-zero case at the end relies on.
ImageBuilder blank(std::uint32_t size = 0x100000) { return ImageBuilder(size); }

// Puts in the standard boot map plus a main map at map_at, and a marker at marker_at unless
// marker_at is 0. This lets the cases move the marker and the map relative to each other while
// region 1 of the main map stays standard.
ImageBuilder with_main_map(std::uint32_t marker_at, std::uint32_t map_at, std::uint32_t s0, std::uint32_t e0) {
  ImageBuilder b = blank();
  b.boot_map(L::boot_map_at, 0, L::boot0_start, L::boot0_end, L::boot1_start, L::boot1_end);
  if (marker_at) b.marker(marker_at);
  b.main_map(map_at, 7, s0, e0, L::main1_start, L::main1_end);
  return b;
}

// Expected bounds of the standard layout's regions, in table order: boot 0, boot 1, main 0, main
// 1.
const Bounds BOOT0{L::boot0_start, L::boot0_end}, BOOT1{L::boot1_start, L::boot1_end};
const Bounds MAIN0{L::main0_start, L::main0_end}, MAIN1{L::main1_start, L::main1_end};
const Bounds NONE{0, 0};

// A result of 75 means no map identified the image; each such case must print the unknown-map
// message checked in the test below.
const MapCase MAP_CASES[] = {
    {"standard layout", [] { return testimg::standard_image(); }, 0, {BOOT0, BOOT1, MAIN0, MAIN1}},
    {"boot map at the first candidate, main map right after the marker",
     [] { return with_main_map(0xE0000, 0xE0020, L::main0_start, L::main0_end); }, 0,
     {BOOT0, BOOT1, MAIN0, MAIN1}},
    {"boot map 16 bytes below the first candidate is not found",
     [] {
       ImageBuilder b = blank();
       // 0xE2700 lies 16 bytes below 0xE2710, the first candidate named by the case, so the search
       // never reaches it.
       b.boot_map(0xE2700, 0x10000, L::boot0_start, L::boot0_end, 0, 0);
       return b;
     },
     75, {}},
    {"boot map off the 16-byte grid is not found",
     [] {
       ImageBuilder b = blank();
       // 0xE2718 is 8 bytes off the 16-byte grid that starts at 0xE2710, so a search stepping in
       // 16s never reads it.
       b.boot_map(0xE2718, 0x10000, L::boot0_start, L::boot0_end, 0, 0);
       return b;
     },
     75, {}},
    {"boot-only flag identifies the image alone",
     [] {
       ImageBuilder b = blank();
       // The second word 0x10000 is the boot-only flag, which lets the boot map alone identify the
       // image and leaves both main regions at NONE.
       b.boot_map(0xE2710 + 0x100, 0x10000, L::boot0_start, L::boot0_end, L::boot1_start, L::boot1_end);
       return b;
     },
     0, {BOOT0, BOOT1, NONE, NONE}, true},
    {"boot map without the flag and no main map fails",
     [] {
       ImageBuilder b = blank();
       // 0xFFFEFFFF has every bit set except 0x10000, so the flag test must look at that one bit
       // rather than at the word being non-zero.
       b.boot_map(L::boot_map_at, 0xFFFEFFFF, L::boot0_start, L::boot0_end, 0, 0);
       return b;
     },
     75, {}},
    {"main map before the marker is not found",
     [] { return with_main_map(0xE4000, 0xE3000, L::main0_start, L::main0_end); }, 75, {}},
    {"main map without a marker is not found, the packed map is used",
     [] {
       // With no marker the main map at 0xE3000 is not read, and the packed map gives main region
       // 0 instead. Its full addresses are cut to their low 20 bits: 0xFFFFA000 becomes 0xFA000.
       ImageBuilder b = with_main_map(0, 0xE3000, L::main0_start, L::main0_end);
       b.pack_map(9, 0xFFFFA000, 0xFFFFE000);
       return b;
     },
     0, {BOOT0, BOOT1, {0xFA000, 0xFE000}, NONE}, false, true},
    {"main map with start 0 and an end fails without trying the packed map",
     [] {
       // A main map with start 0 fails the load outright, even though a valid packed map is
       // present.
       ImageBuilder b = with_main_map(L::marker_at, L::main_map_at, 0, L::main0_end);
       b.pack_map(9, 0xFA000, 0xFE000);
       return b;
     },
     75, {}},
    {"main map with a start and end 0 fails",
     [] { return with_main_map(L::marker_at, L::main_map_at, L::main0_start, 0); }, 75, {}},
    {"full 32-bit addresses keep their low 20 bits",
     [] { return with_main_map(L::marker_at, L::main_map_at, 0xFFFC0000, 0xFFFD0000); }, 0,
     {BOOT0, BOOT1, MAIN0, MAIN1}},
    {"packed map with an end of 0 fails",
     [] {
       ImageBuilder b = blank();
       // An end of 0 in the packed map fails the load just as it does in the main map.
       b.pack_map(9, 0xFA000, 0);
       return b;
     },
     75, {}},
    {"a boot map whose record would pass the window top is not read",
     [] {
       ImageBuilder b = blank();
       // The signature starts 16 bytes below the top, and its record would need bytes past
       // 0x100000, so it is not read.
       b.put_text(0xFFFF0, "VELK_BROMMAP");
       b.put_le32(0xFFFFC, 0x10000);
       return b;
     },
     75, {}},
    {"a main map in the last 32 bytes is not read",
     [] {
       ImageBuilder b = blank();
       // The marker is present, so only the map's place in the last 32 bytes keeps it from being
       // read.
       b.marker(0xFFF00);
       b.put_text(0xFFFF0, "VELK_NROMMAP");
       return b;
     },
     75, {}},
    {"a short image: the searches read zeros below it",
     [] {
       // A 0x10000-byte image fills the window from 0xF0000 up. The searches below it read zeros,
       // and only the packed map identifies it, with no boot regions.
       ImageBuilder b(0x10000);
       b.pack_map(1, 0xF8000, 0xFC000);
       return b;
     },
     0, {NONE, NONE, {0xF8000, 0xFC000}, NONE}, false, true},
    {"an all-zero image is not identified", [] { return blank(); }, 75, {}},
};

// State is reset before and after each test because load_image fills the image object that the
// tests read. dir gives each test its own scratch directory.
class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override { reset_all_state(); }
  void TearDown() override { reset_all_state(); }
  testimg::ScratchDir dir;
};

}  // namespace

// Every case is written to the same file and loaded. stdout is captured to check either the
// unknown-map message or that a successful load prints nothing.
TEST_F(WindowTest, AreaMapsIdentifyTheImage) {
  for (const MapCase& c : MAP_CASES) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file("image.bin");
    c.build().write(path);
    testing::internal::CaptureStdout();
    const int result = load_image(path);
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(result, c.result);
    if (result != 0) {
      EXPECT_EQ(out, "The Area Map is unknown.\nEither not VELK's BIOS or incorrect BIOS kernal.\n");
      continue;
    }
    EXPECT_EQ(out, "");
    for (int row = 0; row < 4; ++row) {
      SCOPED_TRACE(row);
      EXPECT_EQ(image.regions[row].start, c.rows[row].start);
      EXPECT_EQ(image.regions[row].end, c.rows[row].end);
    }
    EXPECT_EQ(image.boot_only_map, c.boot_only);
    EXPECT_EQ(image.packmap_mode, c.packmap);
    // packmap_start_ref is 0xFFFF0 when the packed map was used and 0 otherwise.
    EXPECT_EQ(image.packmap_start_ref, c.packmap ? 0xFFFF0u : 0u);
  }
}

// Rows 0 and 1 belong to group 1 and rows 2 and 3 to group 0, the target group, so region 2 takes
// part and region 0 does not. Only row 2 carries the main map's word.
TEST_F(WindowTest, RegionTableNamesGroupsAndMapWord) {
  ImageBuilder b = testimg::standard_image();
  // The full addresses 0xFFFC0000 and 0xFFFD0000 reduce to the standard main 0 bounds, so only the
  // word differs.
  b.main_map(L::main_map_at, 0xFEDCBA98, 0xFFFC0000, 0xFFFD0000, L::main1_start, L::main1_end);
  b.write(dir.file("image.bin"));
  ASSERT_EQ(load_image(dir.file("image.bin")), 0);
  const char* names[] = {"BootBlock option rom region 0", "BootBlock option rom region 1",
                         "Main BIOS option rom region 0", "Main BIOS option rom region 1"};
  for (int row = 0; row < 4; ++row) {
    EXPECT_STREQ(image.regions[row].name, names[row]);
    EXPECT_EQ(image.regions[row].group, row < 2 ? 1 : 0);
    EXPECT_EQ(image.regions[row].map_word, row == 2 ? 0xFEDCBA98u : 0u);
  }
  EXPECT_EQ(image.target_group, 0);
  EXPECT_TRUE(region_takes_part(2));
  EXPECT_FALSE(region_takes_part(0));
}

TEST_F(WindowTest, InvertedOrEqualBoundsCountAsEmpty) {
  ImageBuilder b = testimg::standard_image();
  // Region 2 gets its end before its start and region 3 gets equal bounds at 0xD8000; both count
  // as not in use.
  b.main_map(L::main_map_at, 1, L::main0_end, L::main0_start, 0xD8000, 0xD8000);
  b.write(dir.file("image.bin"));
  ASSERT_EQ(load_image(dir.file("image.bin")), 0);
  EXPECT_FALSE(region_in_use(2));
  EXPECT_FALSE(region_in_use(3));
  EXPECT_FALSE(region_takes_part(2));
  EXPECT_TRUE(region_in_use(0));
}

TEST_F(WindowTest, ImageSitsRightAlignedOverZeros) {
  // A whole image first, so that the window's storage has held other bytes.
  ImageBuilder whole(0x100000, 0xC3);
  // A whole image of 0xC3 bytes is loaded first, so the zeros found below the short image show
  // that the window is cleared on each load rather than left over.
  whole.pack_map(1, 0xF8000, 0xFC000);
  whole.write(dir.file("whole.bin"));
  ASSERT_EQ(load_image(dir.file("whole.bin")), 0);
  ImageBuilder b(0x20000, 0xAB);
  b.pack_map(1, 0xF8000, 0xFC000);
  b.write(dir.file("short.bin"));
  ASSERT_EQ(load_image(dir.file("short.bin")), 0);
  // The window keeps its full 0x100000 bytes, and the 0x20000-byte image starts at 0x100000 -
  // 0x20000 = 0xE0000.
  EXPECT_EQ(image.window.image_size, 0x20000u);
  EXPECT_EQ(image.window.base.size(), 0x100000u);
  EXPECT_TRUE(std::all_of(image.window.base.begin(), image.window.base.begin() + 0xE0000,
                          [](std::uint8_t byte) { return byte == 0; }));  // below the image
  EXPECT_EQ(image.window.base[0xDFFFF], 0x00);
  EXPECT_EQ(image.window.base[0xE0000], 0xAB);   // the image's first byte
  // The palette offset lies below this short image, so it reads as a zero byte, not as an image
  // byte.
  EXPECT_EQ(image.window.base[LOGO_PALETTE_OFFSET], 0x00);
}

TEST_F(WindowTest, LoadRefusals) {
  ImageBuilder full = testimg::standard_image();
  full.write(dir.file("exact.bin"));
  EXPECT_EQ(load_image(dir.file("exact.bin")), 0);

  // One byte over the 0x100000-byte window is refused with -1 and leaves the window's storage
  // empty.
  Bytes too_long = full.bytes;
  too_long.push_back(0);
  dir.write("long.bin", too_long);
  EXPECT_EQ(load_image(dir.file("long.bin")), -1);
  EXPECT_TRUE(image.window.base.empty());

  // A missing file and a directory are refused the same way.
  EXPECT_EQ(load_image(dir.file("missing.bin")), -1);
  std::filesystem::create_directory(dir.file("adir"));
  EXPECT_EQ(load_image(dir.file("adir")), -1);

  full.write(dir.file("readonly.bin"));
  // A read-only image is refused. A root user can still write such a file, so the check is skipped
  // when the effective uid is 0.
  std::filesystem::permissions(dir.file("readonly.bin"), std::filesystem::perms::owner_read |
                               std::filesystem::perms::group_read | std::filesystem::perms::others_read);
#if defined(_WIN32)
  const bool privileged = false;  // the read-only attribute holds for every user
#else
  const bool privileged = ::geteuid() == 0;
#endif
  if (!privileged) {
    EXPECT_EQ(load_image(dir.file("readonly.bin")), -1);
  }

  // An empty file yields an all-zero window that no map identifies, hence 75; the message it
  // prints is captured and dropped.
  dir.write("empty.bin", {});
  testing::internal::CaptureStdout();
  EXPECT_EQ(load_image(dir.file("empty.bin")), 75);
  testing::internal::GetCapturedStdout();
}

TEST_F(WindowTest, ChainEntriesStayInsideTheWindow) {
  ImageBuilder b = testimg::standard_image();
  b.add_module(L::main0_start, testimg::stored_module("A.ROM", 0x4013, Bytes(10, 1)));
  b.put_text(0xFFFF8, "XX-lh");  // a module prefix whose size field passes the window top
  b.write(dir.file("image.bin"));
  ASSERT_EQ(load_image(dir.file("image.bin")), 0);

  ChainEntry m = read_chain_entry(L::main0_start);
  EXPECT_EQ(m.mark, ChainMark::module);
  // The stored module's entry is 30 + 10 + 4 = 44 bytes, so the entry at main0_start + 44 directly
  // after it must read as free space.
  EXPECT_EQ(m.length, 30u + 10u + 4u);
  EXPECT_EQ(m.type_id, 0x4013);
  EXPECT_EQ(read_chain_entry(L::main0_start + 44).mark, ChainMark::free_space);
  // A position with no module there, a prefix whose size field runs past the top, and positions at
  // or beyond 0x100000 up to the largest 32-bit value all read as invalid.
  EXPECT_EQ(read_chain_entry(0xE3000).mark, ChainMark::invalid);
  EXPECT_EQ(read_chain_entry(0xFFFF8).mark, ChainMark::invalid);
  EXPECT_EQ(read_chain_entry(0xFFFFF).mark, ChainMark::invalid);
  EXPECT_EQ(read_chain_entry(0x100000).mark, ChainMark::invalid);
  EXPECT_EQ(read_chain_entry(0xFFFFFFFFu).mark, ChainMark::invalid);
}

TEST_F(WindowTest, WriteBackReplacesTheFileKeepingModeAndLink) {
  ImageBuilder b(0x40000);
  b.pack_map(1, 0xF8000, 0xFC000);
  b.write(dir.file("target.bin"));
#if !defined(_WIN32)
  ::chmod(dir.file("target.bin").c_str(), 0640);
#endif
  std::error_code no_link;
  // The image is loaded through a symbolic link. Write-back must update target.bin and leave
  // link.bin a link rather than a plain file.
  std::filesystem::create_symlink("target.bin", dir.file("link.bin"), no_link);
#if defined(_WIN32)
  const bool linked = !no_link;  // Wine makes no symbolic links: the image is then loaded by its name
#else
  ASSERT_FALSE(no_link) << no_link.message();
  const bool linked = true;
#endif

  ASSERT_EQ(load_image(dir.file(linked ? "link.bin" : "target.bin")), 0);
  image.window.base[0xFFFF] = 0xAA;  // below the image: never written
  // 0xC0000 = 0x100000 - 0x40000 is the image's first byte and 0xFFFFF its last, so these changes
  // land at the file's front and back.
  image.window.base[0xC0000] = 0x5A;
  image.window.base[0xFFFFF] = 0xA5;
  write_back_image();

  Bytes expected = b.bytes;
  expected.front() = 0x5A;
  expected.back() = 0xA5;
  EXPECT_EQ(dir.read("target.bin"), expected);
  if (linked) {
    EXPECT_TRUE(std::filesystem::is_symlink(dir.file("link.bin")));
  }
#if !defined(_WIN32)  // Windows files have no permission bits
  struct stat st {};
  ASSERT_EQ(::stat(dir.file("target.bin").c_str(), &st), 0);
  // Write-back keeps the 0640 mode set before loading.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
#endif
  // Only the original entries remain, so no temporary file is left behind.
  EXPECT_EQ(dir.entries(), linked ? (std::vector<std::string>{"link.bin", "target.bin"})
                                  : (std::vector<std::string>{"target.bin"}));
}

TEST_F(WindowTest, WriteBackGrowsTheFileAtItsFront) {
  ImageBuilder b(0x40000);
  b.pack_map(1, 0xF8000, 0xFC000);
  b.write(dir.file("grow.bin"));
  ASSERT_EQ(load_image(dir.file("grow.bin")), 0);
  // Growing image_size by 0x10 takes in the 16 window bytes from 0xBFFF0, just below the old start
  // 0xC0000, so the file gets them at its front.
  image.window.image_size += 0x10;
  std::fill_n(image.window.base.begin() + 0xBFFF0, 0x10, 0x77);
  write_back_image();
  Bytes expected = b.bytes;
  expected.insert(expected.begin(), 0x10, std::uint8_t{0x77});
  EXPECT_EQ(dir.read("grow.bin"), expected);
}

using WindowDeathTest = WindowTest;

TEST_F(WindowDeathTest, FailedWriteBackLeavesTheImageAndSaysSo) {
  SKIP_ON_WINDOWS("needs a file-size limit (setrlimit)");
#if !defined(_WIN32)
  // A file-size limit makes the write of the new image fail part way, even for root.
  ImageBuilder b(0x40000);
  b.pack_map(1, 0xF8000, 0xFC000);
  b.write(dir.file("image.bin"));
  ASSERT_EQ(load_image(dir.file("image.bin")), 0);
  // shown_name is the name printed in the failure message checked below.
  image.window.shown_name = "image.bin";
  // One byte is changed so that write-back has something to write.
  image.window.base[0xFFFFF] ^= 0xFF;
  // stdout is flushed and pointed at stderr, which EXPECT_EXIT matches. SIGXFSZ is ignored so that
  // the 0x1000-byte limit makes the write fail instead of killing the child.
  EXPECT_EXIT(
      {
        std::fflush(stdout);
        ::dup2(2, 1);
        ::signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit {};
        limit.rlim_cur = limit.rlim_max = 0x1000;
        ::setrlimit(RLIMIT_FSIZE, &limit);
        write_back_image();
      },
      testing::ExitedWithCode(1), "Can't write image.bin\n");
  // After the failed write the file holds the loaded bytes, and no other entry is left.
  EXPECT_EQ(dir.read("image.bin"), b.bytes);
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"image.bin"});
#endif
}

TEST_F(WindowDeathTest, AnImageChangedSinceLoadingIsNotOverwritten) {
  ImageBuilder b(0x40000);
  b.pack_map(1, 0xF8000, 0xFC000);
  struct Case {
    const char* name;
    std::function<void(const std::string&)> change;
  };
  const Case cases[] = {
      {"written in place", [](const std::string& path) {
         std::FILE* f = std::fopen(path.c_str(), "r+b");
         std::fputc(0x42, f);
         std::fclose(f);
       }},
      {"grown", [](const std::string& path) {
         std::FILE* f = std::fopen(path.c_str(), "ab");
         std::fputc(0x42, f);
         std::fclose(f);
       }},
#if !defined(_WIN32)  // Windows lets no other program replace a file the tool holds open
      {"replaced by another file", [&](const std::string& path) {
         ImageBuilder other = b;
         other.bytes[0] = 0x42;
         other.write(path + ".other");
         std::filesystem::rename(path + ".other", path);
       }},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case's load would otherwise still be in place, since the fixture resets only
    // around the whole test.
    reset_image_state();
    b.write(dir.file("image.bin"));
    ASSERT_EQ(load_image(dir.file("image.bin")), 0);
    image.window.shown_name = "image.bin";
    // A changed byte gives write-back something to write, because an unchanged image is not
    // rewritten at all.
    image.window.base[0xFFFFF] ^= 0xFF;
    c.change(dir.file("image.bin"));
    // The other program's bytes are read before write-back, to show that they survive it.
    const Bytes theirs = testimg::read_file(dir.file("image.bin"));
    EXPECT_EXIT(
        {
          std::fflush(stdout);
          ::dup2(2, 1);
          write_back_image();
        },
        testing::ExitedWithCode(1), "^image.bin: changed by another program since it was loaded\nCan't write image.bin\n$");
    EXPECT_EQ(dir.read("image.bin"), theirs);
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"image.bin"});
  }
}

TEST_F(WindowTest, AnUnchangedImageIsNotRewritten) {
  ImageBuilder b(0x40000);
  b.pack_map(1, 0xF8000, 0xFC000);
  b.write(dir.file("image.bin"));
#if defined(_WIN32)
  const auto before = std::filesystem::last_write_time(dir.file("image.bin"));
#else
  struct stat before {};
  ASSERT_EQ(::stat(dir.file("image.bin").c_str(), &before), 0);
#endif
  ASSERT_EQ(load_image(dir.file("image.bin")), 0);
  // The changed byte lies below the 0x40000-byte image, so the image bytes are as loaded and
  // nothing is written.
  image.window.base[0xFFFF] = 0xAA;  // below the image: not an image byte
  write_back_image();
#if defined(_WIN32)
  EXPECT_EQ(std::filesystem::last_write_time(dir.file("image.bin")), before);
#else
  struct stat after {};
  ASSERT_EQ(::stat(dir.file("image.bin").c_str(), &after), 0);
  // The same inode shows that the file was not replaced, and equal nanosecond modification and
  // change times show that it was not written.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec);
#endif
  EXPECT_EQ(dir.read("image.bin"), b.bytes);
}

TEST_F(WindowTest, AnImageNamedLikeAWorkingFileIsRefused) {
  ImageBuilder b(0x40000);
  b.pack_map(1, 0xF8000, 0xFC000);
  b.write(dir.file("image.bin"));
  // Running inside the scratch directory makes the relative names resolve there.
  testimg::CurrentDirGuard in(dir.path());
  // A hard link named original.tmp makes the image share its file with that working-file name, so
  // load refuses it with -1 and an empty window.
  std::filesystem::create_hard_link("image.bin", "original.tmp");
  testing::internal::CaptureStderr();
  EXPECT_EQ(load_image("image.bin"), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "image.bin: the image is the working file original.tmp\n");
  EXPECT_TRUE(image.window.base.empty());
  // Once the link is removed, the same image loads normally.
  std::filesystem::remove("original.tmp");
  EXPECT_EQ(load_image("image.bin"), 0);
}
