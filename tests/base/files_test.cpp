// The file handling of the platform layer: inputs are read only when they are regular
// files, a replacement file either takes its target's name whole or leaves nothing, the
// tool's hidden files have names of their own that fit, the files a signal would remove
// are the run's own, locks are shared by readers and waited for only so long, and
// write-back looks at the image last after its copy is on the disk.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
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
    EXPECT_EQ(testimg::Bytes(input.bytes().begin(), input.bytes().end()), (testimg::Bytes{'x', 'y', 'z'}));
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
    EXPECT_TRUE(input.bytes().empty());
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

namespace {

// A UTF-8 string does not end inside a character: its last lead byte has all its
// continuation bytes.
bool ends_on_a_character(const std::string& text) {
  std::size_t i = text.size();
  std::size_t continuation = 0;
  while (i > 0 && (static_cast<unsigned char>(text[i - 1]) & 0xC0) == 0x80) {
    --i;
    ++continuation;
  }
  if (i == 0) return continuation == 0;
  const unsigned char lead = static_cast<unsigned char>(text[i - 1]);
  const std::size_t wanted = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC0 ? 1 : 0;
  return continuation == wanted;
}

std::string repeated(const std::string& piece, std::size_t times, const std::string& end) {
  std::string s;
  for (std::size_t i = 0; i < times; ++i) s += piece;
  return s + end;
}

}  // namespace

// The tool's hidden names fit in a file name of 255 bytes whatever the name they are made
// for, cut only between characters, and two names cut alike still get different ones.
TEST(HiddenNames, FitAnyNameAndCutBetweenCharacters) {
  struct Case {
    std::string name;
  };
  const Case cases[] = {
      {"stn.bin"},
      {std::string(231, 'x')},                  // whole with either tag
      {std::string(232, 'x')},                  // whole for "new", cut for "part"
      {repeated("\xc3\xa9", 120, ".bin")},      // 244 bytes of two-byte letters
      {repeated("\xe6\x98\xa0", 81, ".ro")},    // 246 bytes of three-byte letters
      {repeated("\xf0\x9f\x98\x80", 63, "x")},  // 253 bytes of four-byte letters
      {std::string(255, 'y')},
  };
  for (const char* tag : {"new", "part"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(tag) + " " + std::to_string(c.name.size()));
      const std::string start = platform::hidden_name_start("some/dir/" + c.name, tag);
      const std::string tail = std::string(".optmix-") + tag + "-";
      const bool whole = 1 + c.name.size() + tail.size() + platform::HIDDEN_RANDOM_LENGTH <= platform::MAX_NAME_BYTES;
      EXPECT_LE(start.size() + platform::HIDDEN_RANDOM_LENGTH, platform::MAX_NAME_BYTES);
      ASSERT_GT(start.size(), tail.size() + 1);
      EXPECT_EQ(start.front(), '.');
      EXPECT_EQ(start.substr(start.size() - tail.size()), tail);
      const std::string kept = start.substr(1, start.size() - 1 - tail.size());
      if (whole) {
        EXPECT_EQ(kept, c.name);
      } else {
        ASSERT_GT(kept.size(), 9u);
        const std::string cut = kept.substr(0, kept.size() - 9);
        EXPECT_EQ(c.name.substr(0, cut.size()), cut);
        EXPECT_TRUE(ends_on_a_character(cut));
        EXPECT_EQ(kept[cut.size()], '~');
        // A name that differs only past the cut gets another start.
        std::string other = c.name;
        other.back() = other.back() == 'z' ? 'w' : 'z';
        EXPECT_NE(platform::hidden_name_start(other, tag), start);
      }
      EXPECT_TRUE(platform::is_hidden_name(start + "0123456789", start));
      for (const std::string& not_one : {start + "012345678", start + "0123456789a", start + "ABCDEFGHIJ",
                                         start.substr(0, start.size() - 1) + "x0123456789"})
        EXPECT_FALSE(platform::is_hidden_name(not_one, start)) << not_one;
    }
  }
}

// Hidden files are created exclusively under fresh names, so that files planted under
// similar names never stand in the way, and they are tracked until removed or kept.
TEST(HiddenNames, AreFreshPerFileAndNeverBlocked) {
  testimg::ScratchDir dir;
  const std::string target = dir.file("out.bin");
  // What another program may have planted: the old fixed name, as a directory, and a
  // link of the new pattern's shape to a victim.
  std::filesystem::create_directory(dir.file(".out.bin.optmix-part"));
  dir.write_text("victim", "the user's");
  const std::string start = platform::hidden_name_start(target, "part");
  std::vector<std::string> made;
  for (int i = 0; i < 3; ++i) {
    platform::OwnFile own;
    platform::NativeFile file = platform::NO_FILE;
    ASSERT_EQ(platform::create_hidden_beside(target, "part", true, file, own), FileError::none);
    platform::close_file(file);
    const std::string name = platform::base_name_of(own.path());
    EXPECT_TRUE(platform::is_hidden_name(name, start)) << name;
    EXPECT_TRUE(dir.exists(name));
    made.push_back(name);
    own.release();  // kept
  }
  std::sort(made.begin(), made.end());
  EXPECT_EQ(std::unique(made.begin(), made.end()), made.end()) << "two hidden files got one name";
  std::vector<std::string> expected = made;
  expected.push_back(".out.bin.optmix-part");
  expected.push_back("victim");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(dir.entries(), expected);
  EXPECT_EQ(dir.read("victim"), (testimg::Bytes{'t', 'h', 'e', ' ', 'u', 's', 'e', 'r', '\'', 's'}));
}

// What a signal's handler removes: the tracked files that still are the files this run
// made, under the name they have now; never a file another program put in their place,
// and nothing that has become a result.
TEST(TrackedFiles, TheHandlerRemovesOnlyWhatThisRunMadeAndStillOwns) {
  testimg::ScratchDir dir;
  platform::OwnFile working;
  platform::NativeFile file = platform::NO_FILE;
  ASSERT_EQ(platform::create_anew(dir.file("ACPITBL.BIN"), false, file, &working), FileError::none);
  platform::close_file(file);

  platform::OwnFile result;
  ASSERT_EQ(platform::create_anew(dir.file("kept.bin"), false, file, &result), FileError::none);
  platform::close_file(file);
  result.release();  // a result now

  platform::OwnFile replaced;
  ASSERT_EQ(platform::create_anew(dir.file("theirs.bin"), false, file, &replaced), FileError::none);
  platform::close_file(file);
  // Moved aside (not removed, so that the new file cannot get its number), and another
  // file put under its name.
  std::filesystem::rename(dir.file("theirs.bin"), dir.file("aside.bin"));
  dir.write_text("theirs.bin", "put there by another program");

  // A temporary renamed to a working file's name stays tracked under the new name; one
  // renamed over its target as a result does not.
  platform::OwnFile packed;
  platform::ReplacementFile temp;
  ASSERT_EQ(temp.create(dir.file("TEMP01"), dir.file("bios.rom"), false), FileError::none);
  ASSERT_EQ(temp.finish(nullptr, false), FileError::none);
  ASSERT_EQ(temp.replace(false, packed), FileError::none);
  EXPECT_EQ(packed.path(), dir.file("bios.rom"));
  platform::ReplacementFile part;
  ASSERT_EQ(part.create_beside(dir.file("out.bin"), "part", false), FileError::none);
  ASSERT_EQ(part.finish(nullptr, false), FileError::none);
  ASSERT_EQ(part.replace(false), FileError::none);
  platform::ReplacementFile pending;
  ASSERT_EQ(pending.create_beside(dir.file("image.bin"), "new", true), FileError::none);

  const std::vector<std::string> before = dir.entries();
  EXPECT_EQ(before.size(), 7u);
  {
    const platform::SignalsHeld held;  // as the handler runs: the table does not change under it
    platform::remove_tracked_files();
  }
  const std::vector<std::string> left{"aside.bin", "kept.bin", "out.bin", "theirs.bin"};
#if !defined(_WIN32)  // on Windows a file removed while open (the pending copy) goes when it is closed
  EXPECT_EQ(dir.entries(), left);
#endif
  pending.discard();
  working.remove();
  packed.remove();
  replaced.remove();
  EXPECT_EQ(dir.entries(), left);
}

// Locks between runs: readers share, a writer is alone; a wait ends when the lock comes
// free or when its time is up.
TEST(Locks, ReadersShareAWriterIsAloneAndAWaitEnds) {
  testimg::ScratchDir dir;
  dir.write_text("image.bin", "image bytes");
  const std::string path = dir.file("image.bin");
  auto opened = [&](bool update) {
    platform::NativeFile f = platform::NO_FILE;
    EXPECT_EQ(update ? platform::open_for_update(path, f) : platform::open_for_reading(path, f), FileError::none);
    return f;
  };
  const platform::NativeFile reader1 = opened(false);
  const platform::NativeFile reader2 = opened(false);
  const platform::NativeFile writer = opened(true);
  EXPECT_EQ(platform::try_lock_file(reader1, platform::LockKind::shared), FileError::none);
  EXPECT_EQ(platform::try_lock_file(reader2, platform::LockKind::shared), FileError::none);
  EXPECT_EQ(platform::try_lock_file(writer, platform::LockKind::exclusive), FileError::busy);

  // The image file waits for the readers, as long as it is told to.
  int told = 0;
  platform::LockWait wait;
  wait.on_wait = [&] { ++told; };
  wait.timeout_seconds = 0.2;
  platform::ImageFile image;
  EXPECT_EQ(image.open(path, true, wait), FileError::timed_out);
  EXPECT_EQ(told, 1);
  // Another reader does not wait at all.
  platform::ImageFile reading;
  EXPECT_EQ(reading.open(path, false, wait), FileError::none);
  EXPECT_EQ(told, 1);
  reading.close();
  platform::close_file(reader1);
  platform::close_file(reader2);
  EXPECT_EQ(platform::try_lock_file(writer, platform::LockKind::exclusive), FileError::none);
  const platform::NativeFile late_reader = opened(false);
  EXPECT_EQ(platform::try_lock_file(late_reader, platform::LockKind::shared), FileError::busy);
  platform::close_file(late_reader);
  platform::close_file(writer);
  EXPECT_EQ(image.open(path, true, wait), FileError::none);
  EXPECT_EQ(told, 1);
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"image.bin"});
}

// Write-back looks at the image once more after its copy is on the disk: a change made
// then by a program that ignores the lock (written in place, another name added, another
// file put under the name) is never overwritten, and the copy goes.
TEST(ImageWriteBack, TheLastLookComesAfterTheCopyIsOnTheDisk) {
  struct Case {
    const char* name;
    std::function<void(const testimg::ScratchDir&)> change;
    FileError error;
  };
  const testimg::Bytes loaded(4096, 0x11);
  const testimg::Bytes changed(4096, 0x22);
  const Case cases[] = {
    {"written in place",
     [](const testimg::ScratchDir& d) {
       std::FILE* f = std::fopen(d.file("image.bin").c_str(), "r+b");
       std::fseek(f, 100, SEEK_SET);
       std::fputc(0x42, f);
       std::fclose(f);
     },
     FileError::changed},
    {"another name added",
     [](const testimg::ScratchDir& d) {
       std::filesystem::create_hard_link(d.file("image.bin"), d.file("second-name.bin"));
     },
     FileError::linked},
#if !defined(_WIN32)  // Windows lets no other program replace a file the tool holds open
    {"another file put under the name",
     [&](const testimg::ScratchDir& d) {
       d.write("other.bin", loaded);
       std::filesystem::rename(d.file("other.bin"), d.file("image.bin"));
     },
     FileError::changed},
#endif
    {"nothing", [](const testimg::ScratchDir&) {}, FileError::none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testimg::ScratchDir dir;
    dir.write("image.bin", loaded);
    platform::ImageFile image;
    ASSERT_EQ(image.open(dir.file("image.bin"), nullptr), FileError::none);
    testimg::Bytes read(loaded.size());
    ASSERT_EQ(image.read(read), FileError::none);
    ASSERT_EQ(read, loaded);
    bool looked = false;
    testimg::Bytes theirs;
    image.set_before_last_look([&] {
      // The copy is there by now, complete.
      int copies = 0;
      for (const std::string& name : dir.entries())
        if (platform::is_hidden_name(name, platform::hidden_name_start(dir.file("image.bin"), "new"))) {
          ++copies;
          EXPECT_EQ(dir.read(name), changed);
        }
      EXPECT_EQ(copies, 1);
      c.change(dir);
      theirs = dir.read("image.bin");
      looked = true;
    });
    EXPECT_EQ(image.write_back(changed, loaded), c.error);
    EXPECT_TRUE(looked);
    EXPECT_EQ(dir.read("image.bin"), c.error == FileError::none ? changed : theirs);
    for (const std::string& name : dir.entries())
      EXPECT_TRUE(name == "image.bin" || name == "second-name.bin") << name << " left behind";
  }
}
