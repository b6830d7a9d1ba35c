// The packing and unpacking drivers: headers, the stored path, the ratio, the working
// files, unpacking of stored modules and of damaged or missing module files, and the
// messages of each failure on the stream it belongs to.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "image/format/module.hpp"
#include "image/pack.hpp"
#include "image/pack_internal.hpp"
#include "lzh/lzh.hpp"
#include "tests/image/container_fixture.hpp"
#include "tools/support/image_builder.hpp"
#include "tests/support/scratch.hpp"

namespace {

using containertest::Bytes;
using testimg::stored_module;

// The bytes of the string, without a terminating zero.
Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Flushes pending writes and rewinds first, so bytes written through the same FILE* are read back.
// It then reads to end of file.
Bytes file_bytes(std::FILE* f) {
  std::fflush(f);
  std::rewind(f);
  Bytes out;
  for (int c; (c = std::fgetc(f)) != EOF;) out.push_back(static_cast<std::uint8_t>(c));
  return out;
}

// Skips the write for empty data and rewinds, so the stream is read from its start. A null stream
// from temp_stream is returned unchanged.
std::FILE* temp_file_with(const Bytes& data) {
  std::FILE* f = testimg::temp_stream();
  if (f && !data.empty()) std::fwrite(data.data(), 1, data.size(), f);
  if (f) std::rewind(f);
  return f;
}

class PackTest : public containertest::ContainerTest {
 protected:
  struct Output {
    std::string out, err;
  };
  // Captures stdout and stderr around one call of f and returns both as text.
  template <typename F>
  Output captured(F&& f) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    f();
    Output o;
    o.out = ::testing::internal::GetCapturedStdout();
    o.err = ::testing::internal::GetCapturedStderr();
    return o;
  }
  // Unpacks `module` (written as "FILE_BUF.BIN") and returns what was printed.
  Output unpack(const Bytes& module) {
    // Always uses the name FILE_BUF.BIN, replacing the file from the previous call.
    dir.write("FILE_BUF.BIN", module);
    return captured([] { unpack_file("FILE_BUF.BIN"); });
  }
};

// Tenths of a percent, rounded to nearest. 1/3 is 333.3 and gives 333, 2/3 is 666.7 and gives 667,
// 1/2000 is exactly 0.5 and rounds up to 1, and 1/2001 gives 0. An original size of 0 gives 0
// whatever the packed size. The 0xFFFFFFFF and 0x40000000 cases need a result beyond what packed ×
// 1000 in 32 bits could give.
TEST(RatioTest, TenthsOfAPercentWithoutOverflow) {
  struct Case {
    std::uint32_t packed, original, permille;
  };
  const Case cases[] = {
      {500, 1000, 500},          {0, 0, 0},
      {7, 0, 0},                 {1000, 1000, 1000},
      {1, 3, 333},               {2, 3, 667},
      {0xFFFFFFFF, 0xFFFFFFFF, 1000}, {0x20000000, 0x40000000, 500},
      {123456, 1000000, 123},    {1, 2000, 1},
      {1, 2001, 0},              {0x19999999, 0x19999999, 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.packed << "/" << c.original);
    EXPECT_EQ(ratio_permille(c.packed, c.original), c.permille);
  }
}

TEST_F(PackTest, WriteHeaderPutsTheCrcAfterTheNameAndSumsTheHeader) {
  build_crc_table();
  // H = name length 3 + 25 = 28, so write_header emits H + 2 = 30 bytes, with the file CRC at
  // offset 22 + 3 = 25.
  pack_work.h = 3 + 25;
  std::uint8_t* header = pack_work.header.bytes.data();
  std::memcpy(header + HDR_METHOD, "-lh5-", 5);
  header[HDR_NAME_LENGTH] = 3;
  std::memcpy(header + HDR_NAME, "A.B", 3);
  pack_work.file_crc = 0xBEEF;
  streams.packed_stream = testimg::temp_stream();
  ASSERT_NE(streams.packed_stream, nullptr);
  codec.running_crc = 0;
  write_header();
  const Bytes written = file_bytes(streams.packed_stream);
  std::fclose(streams.packed_stream);
  streams.packed_stream = nullptr;

  ASSERT_EQ(written.size(), 30u);
  EXPECT_EQ(written[0], 28);
  EXPECT_EQ(read_le(written.data() + 25, 2), 0xBEEFu);
  // The sum at offset 1 covers the 28 bytes after the first two. The running CRC covers the same
  // span, so the size and sum bytes stay out of it.
  EXPECT_EQ(written[1], header_sum(written.data(), 28));
  // The H bytes went through the CRC.
  EXPECT_EQ(codec.running_crc, testimg::crc16(Bytes(written.begin() + 2, written.end())));
}

TEST_F(PackTest, StoreCopyCopiesInBlocksAndCounts) {
  build_crc_table();
  // 8192 and 8193 fall on either side of a block edge, and 20000 ends with a partial block.
  for (std::size_t size : {0u, 1u, 8192u, 8193u, 20000u}) {
    SCOPED_TRACE(size);
    const Bytes data = testimg::pseudo_random(size, 3);
    streams.source_stream = temp_file_with(data);
    streams.packed_stream = testimg::temp_stream();
    // Presetting both fields to 99 shows that store_copy assigns original_size and restarts the
    // CRC rather than adding to them.
    codec.original_size = 99;
    codec.running_crc = 99;
    store_copy();
    EXPECT_EQ(file_bytes(streams.packed_stream), data);
    EXPECT_EQ(codec.original_size, size);
    EXPECT_EQ(codec.packed_size, size);
    EXPECT_EQ(codec.running_crc, testimg::crc16(data));
    std::fclose(streams.source_stream);
    std::fclose(streams.packed_stream);
    // Clears the closed stream pointers before the next size and before teardown.
    streams = CodecStreams{};
  }
}

// The handler closes packed_stream, nulls it and deletes TEMP01. The second call finds no stream
// and no file, so it must do nothing.
TEST_F(PackTest, TheExitHandlerClosesAndRemovesTemp01) {
  streams.packed_stream = std::fopen(TEMP_FILE_NAME, "wb");
  ASSERT_NE(streams.packed_stream, nullptr);
  remove_temp_at_exit();
  EXPECT_EQ(streams.packed_stream, nullptr);
  EXPECT_FALSE(dir.exists(TEMP_FILE_NAME));
  remove_temp_at_exit();  // none left: nothing happens
  EXPECT_FALSE(dir.exists(TEMP_FILE_NAME));
}

TEST_F(PackTest, AnInputThatCannotBeOpenedEmptiesTheArgumentAndLeavesThePackedFile) {
  dir.write_text("bios.rom", "an earlier module");
  ASSERT_TRUE(std::filesystem::create_directory(dir.file("adir")));
  // A missing file and a directory both fail to open. pack_file still returns 0, reports on stderr
  // only, empties the path argument, clears packed_file_written (preset to true here), leaves
  // bios.rom alone and leaves no stream open.
  for (const char* name : {"missing.bin", "adir"}) {
    SCOPED_TRACE(name);
    const std::string kept = name;
    std::string path = kept;
    pack_state.packed_file_written = true;
    const Output o = captured([&] { EXPECT_EQ(pack_file(path, 1, nullptr), 0); });
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "Can't open " + kept + "\n");
    EXPECT_TRUE(path.empty());
    EXPECT_EQ(kept, name);
    EXPECT_FALSE(pack_state.packed_file_written);
    EXPECT_EQ(dir.read("bios.rom"), text("an earlier module"));
    EXPECT_EQ(streams.packed_stream, nullptr);
    EXPECT_EQ(streams.source_stream, nullptr);
  }
}

// --- Unpacking -----------------------------------------------------------------------

TEST_F(PackTest, StoredModulesUnpackToTheirBytes) {
  // Sizes around the 8192 edge and one beyond 64 KiB. The seed changes with the size.
  for (std::size_t size : {0u, 1u, 2u, 3u, 8191u, 8192u, 8193u, 70000u}) {
    SCOPED_TRACE(size);
    const Bytes data = testimg::pseudo_random(size, static_cast<std::uint32_t>(size) + 1);
    const Output o = unpack(stored_module("DATA.BIN", 0x4013, data));
    EXPECT_EQ(o.out + o.err, "");
    EXPECT_EQ(dir.read(UNPACKED_FILE_NAME), data);
  }
}

TEST_F(PackTest, NoHeaderGivesAnEmptyOutputWithoutAWord) {
  const Bytes data = testimg::pseudo_random(500, 4);
  struct Case {
    const char* name;
    bool present;
    Bytes file;
  };
  // First byte 0 means H = 0: like a missing or empty file, it gives an empty output and prints
  // nothing.
  const Case cases[] = {
      {"missing file", false, {}},
      {"empty file", true, {}},
      {"first byte 0", true, Bytes{0x00, 0x12, 0x34}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A good module first, so that a stale header and a stale output would show.
    unpack(stored_module("GOOD.BIN", 0x4013, data));
    // Removed so that the missing-file case really has no file.
    std::remove("FILE_BUF.BIN");
    if (c.present) dir.write("FILE_BUF.BIN", c.file);
    const Output o = captured([] { unpack_file("FILE_BUF.BIN"); });
    EXPECT_EQ(o.out + o.err, "");
    EXPECT_EQ(dir.read(UNPACKED_FILE_NAME), Bytes{});
  }
}

TEST_F(PackTest, UnknownMethodsLeaveTheOutputEmpty) {
  const Bytes data = testimg::pseudo_random(50, 5);
  // Rewrites the five method bytes and recomputes the sum, so the header passes the sum check and
  // only the method decides. The printed number is the character code of the digit position: '1'
  // is 49, '6' is 54 and '5' is 53. "-lz5-" and "xlh4-" are refused even though their digits are 5
  // and 4.
  auto with_method = [&](const char* method) {
    Bytes m = stored_module("ODD.BIN", 0x4013, data);
    std::memcpy(m.data() + HDR_METHOD, method, 5);
    m[HDR_SUM] = header_sum(m.data(), m[HDR_SIZE]);
    return m;
  };
  struct Case {
    Bytes module;
    const char* err;
  };
  const Case cases[] = {
      {with_method("-lh1-"), "Unknown method: 49\n"},
      {with_method("-lh6-"), "Unknown method: 54\n"},
      {with_method("-lz5-"), "Unknown method: 53\n"},
      {with_method("-lh0x"), "Unknown method: 48\n"},
      {with_method("xlh4-"), "Unknown method: 52\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    // A stale output shows that an unknown method truncates the output instead of keeping it.
    dir.write_text(UNPACKED_FILE_NAME, "stale");
    const Output o = unpack(c.module);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(dir.read(UNPACKED_FILE_NAME), Bytes{});
  }
}

TEST_F(PackTest, AHeaderTooShortForItsFieldsReadsNothingOfAnEarlierHeader) {
  unpack(stored_module("GOOD.BIN", 0x4013, Bytes(10, 1)));
  // H = 3: only the bytes at offsets 2 to 4 exist; the method digit reads as 0.
  const Bytes tiny{3, static_cast<std::uint8_t>('-' + 'l' + 'h'), '-', 'l', 'h'};
  const Output o = unpack(tiny);
  EXPECT_EQ(o.err, "Unknown method: 0\n");
  EXPECT_EQ(dir.read(UNPACKED_FILE_NAME), Bytes{});
}

TEST_F(PackTest, ACrcMismatchIsReportedWithTheStoredNameAndTheOutputKept) {
  const Bytes data = testimg::pseudo_random(3000, 6);
  // A stored size of 3000 with bit 8 of the real CRC flipped. The data is still written out whole
  // before the mismatch is reported.
  const Bytes bad = testimg::module_file("MICRO.BIN", 0x4001, data, 3000, testimg::crc16(data) ^ 0x100, '0');
  const Output o = unpack(bad);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "CRC error in MICRO.BIN\n");
  EXPECT_EQ(dir.read(UNPACKED_FILE_NAME), data);
  // A name with a zero byte in it is printed up to that byte.
  const Bytes zero_name = testimg::module_file(std::string("AB\0CD", 5), 1, data, 3000, 0, '0');
  // The name is printed as a C string, so "AB\0CD" shows as "AB".
  EXPECT_EQ(unpack(zero_name).err, "CRC error in AB\n");
}

TEST_F(PackTest, AnOutputThatCannotBeCreatedLeavesNoOriginalTmp) {
  ASSERT_TRUE(std::filesystem::create_directory(dir.file(UNPACKED_FILE_NAME)));
  const Output o = unpack(stored_module("A.BIN", 1, Bytes(20, 3)));
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "original.tmp: a directory is in the way\n");
  // The directory that stood in the way is left alone; no output file appeared in it.
  EXPECT_TRUE(std::filesystem::is_directory(dir.file(UNPACKED_FILE_NAME)));
  EXPECT_TRUE(std::filesystem::is_empty(dir.file(UNPACKED_FILE_NAME)));
  // unpack_file returns a false value for a file that is missing.
  EXPECT_FALSE(unpack_file("missing.bin"));
}

TEST_F(PackTest, UnpackingReplacesWhatStandsUnderItsOutputName) {
  SKIP_ON_WINDOWS("puts a symbolic link and a FIFO under the name (Wine makes neither)");
#if !defined(_WIN32)
  const Bytes data = testimg::pseudo_random(100, 3);
  dir.write_text("victim.bin", "victim");
  // The link is replaced, not followed: victim.bin keeps its contents and the name becomes a
  // regular file.
  ASSERT_EQ(::symlink("victim.bin", dir.file(UNPACKED_FILE_NAME).c_str()), 0);
  unpack(stored_module("A.BIN", 1, data));
  EXPECT_EQ(dir.read("victim.bin"), text("victim"));
  EXPECT_FALSE(std::filesystem::is_symlink(dir.file(UNPACKED_FILE_NAME)));
  EXPECT_EQ(dir.read(UNPACKED_FILE_NAME), data);
  // A pipe under the name is replaced too: nothing waits for a reader.
  ASSERT_EQ(::unlink(dir.file(UNPACKED_FILE_NAME).c_str()), 0);
  // A FIFO under the name would block an open for writing until a reader came, so it is replaced
  // too.
  ASSERT_EQ(::mkfifo(dir.file(UNPACKED_FILE_NAME).c_str(), 0600), 0);
  unpack(stored_module("A.BIN", 1, data));
  EXPECT_EQ(dir.read(UNPACKED_FILE_NAME), data);
#endif
}

// --- Process-ending paths ------------------------------------------------------------

using PackDeathTest = PackTest;

TEST_F(PackDeathTest, ANameThatDoesNotFitAHeaderIsRefusedBeforeAnythingIsWritten) {
  dir.write_text("bios.rom", "kept");
  dir.write_text("in.bin", "data");
  // 231 characters is one more than the 230 that gives H = 255. Both the display name and the
  // input path are checked before bios.rom or TEMP01 is touched.
  const std::string long_name(231, 'x');
  EXPECT_EXIT(
      {
        containertest::stdout_to_stderr();
        std::string path = "in.bin";
        pack_file(path, 1, long_name.c_str());
      },
      ::testing::ExitedWithCode(1), "^Name too long: " + long_name + "\n$");  // no x{231}: Windows' simple regex
  std::string long_path(231, 'p');
  EXPECT_EXIT(
      {
        containertest::stdout_to_stderr();
        pack_file(long_path, 1, nullptr);
      },
      ::testing::ExitedWithCode(1), "^Name too long: " + long_path + "\n$");
  EXPECT_EQ(dir.read("bios.rom"), text("kept"));
  EXPECT_FALSE(dir.exists(TEMP_FILE_NAME));
}

TEST_F(PackDeathTest, Temp01ThatCannotBeCreatedIsFatal) {
  // Already there when the death test's own process runs the test again (Windows).
  std::filesystem::create_directory(dir.file(TEMP_FILE_NAME));
  ASSERT_TRUE(std::filesystem::is_directory(dir.file(TEMP_FILE_NAME)));
  dir.write_text("in.bin", "data");
  EXPECT_EXIT(
      {
        containertest::stdout_to_stderr();
        std::string path = "in.bin";
        pack_file(path, 1, nullptr);
      },
      ::testing::ExitedWithCode(1), "^TEMP01: a directory is in the way\nCan't open temporary file\n$");
}

TEST_F(PackDeathTest, DamagedHeadersAndStoredDataEndTheRun) {
  const Bytes data = testimg::pseudo_random(10000, 7);
  const Bytes good = stored_module("DATA.BIN", 0x4013, data);
  // Flipping bit 0 of the sum byte is enough to fail the header check.
  Bytes wrong_sum = good;
  wrong_sum[HDR_SUM] ^= 0x01;
  Bytes longer_original = testimg::module_file("DATA.BIN", 1, data, 10001, 0, '0');
  struct Case {
    const char* name;
    Bytes file;
    const char* message;
  };
  // A single byte 0x20 claims H = 32 with no header behind it. A cut at 5000 of 10000 bytes and an
  // original size of 10001 over 10000 stored bytes both run out of data inside the stored copy.
  const Case cases[] = {
      {"wrong header sum", wrong_sum, "^Header sum error\n$"},
      {"file ends inside the header", Bytes(good.begin(), good.begin() + 20), "^Header sum error\n$"},
      {"file of one byte", Bytes{0x20}, "^Header sum error\n$"},
      {"stored data cut short", Bytes(good.begin(), good.begin() + 5000), "^Can't read\n$"},
      {"original size above the stored size", longer_original, "^Can't read\n$"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dir.write("FILE_BUF.BIN", c.file);
    EXPECT_EXIT(
        {
          containertest::stdout_to_stderr();
          unpack_file("FILE_BUF.BIN");
        },
        ::testing::ExitedWithCode(1), c.message);
  }
}

}  // namespace
