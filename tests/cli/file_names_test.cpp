// Resolving typed input names against the letter case of the directory's entries.
#include <gtest/gtest.h>

#include <filesystem>

#include "cli/file_names.hpp"

#include "tests/support/scratch.hpp"

using optmix::cli::resolve_input_name;

TEST(ResolveInputName, ExactNameThenCaseInsensitiveMatchInByteOrder) {
  testimg::ScratchDir dir;
  testimg::CurrentDirGuard cwd(dir.path());
  dir.write_text("vga.bin", "a");
  dir.write_text("Vga.Bin", "b");
  dir.write_text("ROM.DAT", "c");
  std::filesystem::create_directory(dir.file("sub"));
  dir.write_text("sub/Table.AML", "d");

  const std::pair<const char*, const char*> cases[] = {
      {"vga.bin", "vga.bin"},  // exists as typed
      {"VGA.BIN", "Vga.Bin"},  // "Vga.Bin" < "vga.bin" in byte order
      {"rom.dat", "ROM.DAT"},         {"sub/TABLE.aml", "sub/Table.AML"},
      {"missing.bin", "missing.bin"},  // nothing matches: as typed
      {"nodir/x.bin", "nodir/x.bin"}, {"", ""},
  };
  for (const auto& [typed, resolved] : cases) {
    SCOPED_TRACE(typed);
#if defined(_WIN32)
    // The file system ignores letter case: a typed name that names a file is kept as typed.
    static_cast<void>(resolved);
    EXPECT_EQ(resolve_input_name(typed), typed);
#else
    EXPECT_EQ(resolve_input_name(typed), resolved);
#endif
  }
}
