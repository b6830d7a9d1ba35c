// The image file around an Image: the bytes the image file gives are loaded, and the
// Image's file bytes after an operation are written back in the file's place, keeping
// its link and permission bits, growing it at its front, never over a file another
// program changed, not at all when nothing changed, and leaving it whole when writing
// fails.
#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/files.hpp"
#include "optmix/image.hpp"
#include "tests/image/image_support.hpp"
#include "tests/support/scratch.hpp"
#include "tools/support/image_builder.hpp"

namespace {

using namespace optmix;
using namespace imagetest;
using platform::FileError;

// A 256 KiB image whose region [F8000, FC000) comes from the packed map.
ImageBuilder small_image() {
  ImageBuilder b(0x40000);
  b.pack_map(1, 0xF8000, 0xFC000);
  b.erase(0xF8000, 0xFC000);
  return b;
}

// The image file opened and loaded as a run does it.
struct Opened {
  platform::ImageFile file;
  Bytes loaded;
  Image image;
};
void open_and_load(const std::string& path, Opened& o) {
  ASSERT_EQ(o.file.open(path, nullptr), FileError::none);
  o.loaded.resize(static_cast<std::size_t>(o.file.info().size));
  ASSERT_EQ(o.file.read(o.loaded), FileError::none);
  ASSERT_EQ(Image::load(o.loaded, o.image), LoadStatus::loaded);
}

Bytes file_bytes(const Image& image) { return Bytes(image.file_bytes().begin(), image.file_bytes().end()); }

TEST(ImageFile, WriteBackReplacesTheFileKeepingModeAndLink) {
  testimg::ScratchDir dir;
  small_image().write(dir.file("target.bin"));
#if !defined(_WIN32)
  ::chmod(dir.file("target.bin").c_str(), 0640);
#endif
  std::error_code no_link;
  std::filesystem::create_symlink("target.bin", dir.file("link.bin"), no_link);
#if defined(_WIN32)
  const bool linked = !no_link;  // Wine makes no symbolic links: the image is then opened by its name
#else
  ASSERT_FALSE(no_link) << no_link.message();
  const bool linked = true;
#endif
  Opened o;
  open_and_load(dir.file(linked ? "link.bin" : "target.bin"), o);
  expect_inserted(o.image.insert_module(module_of(VGA, 300, 1), VGA, RegionGroup::main), MAIN0);
  ASSERT_NE(file_bytes(o.image), o.loaded);
  EXPECT_EQ(o.file.write_back(o.image.file_bytes(), o.loaded), FileError::none);

  EXPECT_EQ(dir.read("target.bin"), file_bytes(o.image));
  if (linked) {
    EXPECT_TRUE(std::filesystem::is_symlink(dir.file("link.bin")));
  }
#if !defined(_WIN32)  // Windows files have no permission bits
  struct stat st {};
  ASSERT_EQ(::stat(dir.file("target.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
#endif
  EXPECT_EQ(dir.entries(),
            linked ? (std::vector<std::string>{"link.bin", "target.bin"}) : (std::vector<std::string>{"target.bin"}));
}

TEST(ImageFile, WriteBackGrowsTheFileAtItsFront) {
  testimg::ScratchDir dir;
  const Bytes filler = module_of(NET, 0x4000 - 300, 2), vga = module_of(VGA, 1000, 3);
  ImageBuilder b = packmap_image();
  chain_into(b, PM_START, {filler});
  b.write(dir.file("grow.bin"));
  Opened o;
  open_and_load(dir.file("grow.bin"), o);
  expect_inserted(o.image.insert_module(vga, VGA, RegionGroup::main), MAIN0);
  const std::uint32_t h = o.image.size() - PM_SIZE;
  ASSERT_GT(h, 0u);
  EXPECT_EQ(o.file.write_back(o.image.file_bytes(), o.loaded), FileError::none);
  const Bytes now = dir.read("grow.bin");
  ASSERT_EQ(now.size(), PM_SIZE + h);
  EXPECT_EQ(now, file_bytes(o.image));
  EXPECT_EQ(Bytes(now.begin(), now.begin() + static_cast<std::ptrdiff_t>(length_of(filler) + length_of(vga))),
            placed({filler, vga}));
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"grow.bin"});
}

// A write that fails part way (here: a file-size limit) leaves the image as it was and
// no copy beside it.
TEST(ImageFile, AFailedWriteBackLeavesTheImage) {
  SKIP_ON_WINDOWS("needs a file-size limit (setrlimit)");
#if !defined(_WIN32)
  testimg::ScratchDir dir;
  const ImageBuilder b = small_image();
  b.write(dir.file("image.bin"));
  Opened o;
  open_and_load(dir.file("image.bin"), o);
  expect_inserted(o.image.insert_module(module_of(VGA, 300, 4), VGA, RegionGroup::main), MAIN0);

  // Only the soft limit is lowered, so that it can be raised again.
  struct rlimit before {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  if (before.rlim_max != RLIM_INFINITY && before.rlim_max < 0x40000) GTEST_SKIP() << "a file-size limit is set";
  const auto previous_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit limit = before;
  limit.rlim_cur = 0x1000;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  const FileError error = o.file.write_back(o.image.file_bytes(), o.loaded);
  ::setrlimit(RLIMIT_FSIZE, &before);
  std::signal(SIGXFSZ, previous_handler);

  EXPECT_EQ(error, FileError::no_space);
  EXPECT_EQ(dir.read("image.bin"), b.bytes);
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"image.bin"});
#endif
}

TEST(ImageFile, AnImageChangedSinceLoadingIsNotOverwritten) {
  const ImageBuilder b = small_image();
  struct Case {
    const char* name;
    std::function<void(const std::string&)> change;
  };
  const Case cases[] = {
    {"written in place",
     [](const std::string& path) {
       std::FILE* f = std::fopen(path.c_str(), "r+b");
       std::fputc(0x42, f);
       std::fclose(f);
     }},
    {"grown",
     [](const std::string& path) {
       std::FILE* f = std::fopen(path.c_str(), "ab");
       std::fputc(0x42, f);
       std::fclose(f);
     }},
#if !defined(_WIN32)  // Windows lets no other program replace a file the tool holds open
    {"replaced by another file",
     [&](const std::string& path) {
       ImageBuilder other = b;
       other.bytes[0] = 0x42;
       other.write(path + ".other");
       std::filesystem::rename(path + ".other", path);
     }},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testimg::ScratchDir dir;
    b.write(dir.file("image.bin"));
    Opened o;
    open_and_load(dir.file("image.bin"), o);
    expect_inserted(o.image.insert_module(module_of(VGA, 300, 5), VGA, RegionGroup::main), MAIN0);
    c.change(dir.file("image.bin"));
    const Bytes theirs = dir.read("image.bin");
    EXPECT_EQ(o.file.write_back(o.image.file_bytes(), o.loaded), FileError::changed);
    EXPECT_EQ(dir.read("image.bin"), theirs);
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"image.bin"});
  }
}

// Inserting a module and releasing it again gives the bytes that were loaded: the file
// is not touched.
TEST(ImageFile, AnUnchangedImageIsNotRewritten) {
  testimg::ScratchDir dir;
  const ImageBuilder b = small_image();
  b.write(dir.file("image.bin"));
#if defined(_WIN32)
  const auto before = std::filesystem::last_write_time(dir.file("image.bin"));
#else
  struct stat before {};
  ASSERT_EQ(::stat(dir.file("image.bin").c_str(), &before), 0);
#endif
  Opened o;
  open_and_load(dir.file("image.bin"), o);
  expect_inserted(o.image.insert_module(module_of(VGA, 300, 6), VGA, RegionGroup::main), MAIN0);
  EXPECT_TRUE(o.image.release_module(VGA, RegionGroup::main));
  ASSERT_EQ(file_bytes(o.image), o.loaded);
  EXPECT_EQ(o.file.write_back(o.image.file_bytes(), o.loaded), FileError::none);
#if defined(_WIN32)
  EXPECT_EQ(std::filesystem::last_write_time(dir.file("image.bin")), before);
#else
  struct stat after {};
  ASSERT_EQ(::stat(dir.file("image.bin").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec);
#endif
  EXPECT_EQ(dir.read("image.bin"), b.bytes);
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"image.bin"});
}

// What cannot be opened as an image file: nothing is created.
TEST(ImageFile, OpenRefusals) {
  testimg::ScratchDir dir;
  platform::ImageFile file;
  EXPECT_EQ(file.open(dir.file("missing.bin"), nullptr), FileError::missing);
  std::filesystem::create_directory(dir.file("adir"));
  EXPECT_NE(file.open(dir.file("adir"), nullptr), FileError::none);
  small_image().write(dir.file("readonly.bin"));
  std::filesystem::permissions(dir.file("readonly.bin"), std::filesystem::perms::owner_read |
                                                             std::filesystem::perms::group_read |
                                                             std::filesystem::perms::others_read);
#if defined(_WIN32)
  const bool privileged = false;  // the read-only attribute holds for every user
#else
  const bool privileged = ::geteuid() == 0;
#endif
  if (!privileged) {
    EXPECT_EQ(file.open(dir.file("readonly.bin"), nullptr), FileError::denied);
  }
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"adir", "readonly.bin"}));
}

}  // namespace
