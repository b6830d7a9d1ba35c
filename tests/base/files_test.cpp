// The file handling of the platform layer: inputs are read only when they are regular
// files, and a replacement file either takes its target's name whole or leaves nothing.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "base/files.hpp"
#include "tests/support/scratch.hpp"

using platform::FileError;

TEST(ReadInput, OnlyRegularFilesAreRead) {
  testimg::ScratchDir dir;
  dir.write_text("file", "xyz");
  std::filesystem::create_directory(dir.file("dir"));
  std::vector<std::string> names{"file"};
  std::error_code no_link;
  std::filesystem::create_symlink("file", dir.file("link"), no_link);
#if defined(_WIN32)
  const char* device = "NUL";
  if (!no_link) names.push_back("link");  // Wine makes no symbolic links
#else
  const char* device = "/dev/null";
  ASSERT_FALSE(no_link) << no_link.message();
  names.push_back("link");
#endif
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    platform::InputFile input;
    EXPECT_EQ(platform::read_input(dir.file(name), input), FileError::none);
    EXPECT_EQ(input.bytes, (testimg::Bytes{'x', 'y', 'z'}));
    EXPECT_TRUE(input.info.regular);
  }
  struct Refused {
    std::string path;
    FileError error;
  };
  for (const Refused& r : {Refused{dir.file("dir"), FileError::not_regular},
                           Refused{dir.file("none"), FileError::missing}, Refused{device, FileError::not_regular}}) {
    SCOPED_TRACE(r.path);
    platform::InputFile input;
    EXPECT_EQ(platform::read_input(r.path, input), r.error);
    EXPECT_TRUE(input.bytes.empty());
  }
}

TEST(ReplacementFile, TakesTheTargetsNameWholeOrLeavesNothing) {
  testimg::ScratchDir dir;
  dir.write_text("target", "old");
  const testimg::Bytes fresh{'n', 'e', 'w', '!'};
  {
    // Replaced: the target holds the new bytes, the temporary name is gone.
    platform::ReplacementFile file;
    ASSERT_EQ(file.create(dir.file("tmp"), dir.file("target"), false), FileError::none);
    ASSERT_EQ(file.write(fresh), FileError::none);
    ASSERT_EQ(file.finish(nullptr, true), FileError::none);
    ASSERT_EQ(file.replace(true), FileError::none);
  }
  EXPECT_EQ(dir.read("target"), fresh);
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"target"}));
  {
    // Abandoned at any point before the rename: the target stays, the temporary goes.
    platform::ReplacementFile file;
    ASSERT_EQ(file.create(dir.file("tmp"), dir.file("target"), false), FileError::none);
    ASSERT_EQ(file.write(testimg::Bytes(100, 0)), FileError::none);
  }
  EXPECT_EQ(dir.read("target"), fresh);
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"target"}));
  {
    // A directory under the target's name is not replaced, and nothing is left.
    std::filesystem::create_directory(dir.file("sub"));
    platform::ReplacementFile file;
    ASSERT_EQ(file.create(dir.file("tmp"), dir.file("sub"), false), FileError::none);
    ASSERT_EQ(file.finish(nullptr, false), FileError::none);
    EXPECT_NE(file.replace(false), FileError::none);
  }
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"sub", "target"}));
}
