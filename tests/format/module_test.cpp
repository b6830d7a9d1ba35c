// The module format's arithmetic and header: CRC-16/ARC (check values, running on across
// calls, every length and alignment of the folded form), the 8-bit sums, little-endian
// fields, the header layout the builders write, and reading a header from untrusted
// bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <span>
#include <string>

#include "optmix/module.hpp"
#include "tests/format/format_support.hpp"
#include "tools/support/image_builder.hpp"

namespace {

using formattest::Bytes;
using formattest::resummed;
using formattest::text;
using namespace optmix;

std::span<const std::uint8_t> first(const Bytes& data, std::size_t n) {
  return std::span<const std::uint8_t>(data).first(n);
}

TEST(Crc16, MatchesTheCheckValuesOfCrc16Arc) {
  EXPECT_EQ(crc16({}), 0x0000);
  EXPECT_EQ(crc16(text("123456789")), 0xBB3D);
  // The CRC of one byte is its table entry.
  const std::pair<std::uint8_t, std::uint16_t> entries[] = {
      {0x00, 0x0000}, {0x01, 0xC0C1}, {0x80, 0xA001}, {0xFF, 0x4040}};
  for (const auto& [byte, crc] : entries) {
    SCOPED_TRACE(static_cast<int>(byte));
    EXPECT_EQ(crc16(Bytes{byte}), crc);
  }
}

TEST(Crc16, RunsOnAcrossCallsAndMatchesTheBitwiseForm) {
  const Bytes data = testimg::pseudo_random(10000, 5);
  EXPECT_EQ(crc16(std::span<const std::uint8_t>(data).subspan(3), crc16(first(data, 3))), testimg::crc16(data));
  EXPECT_EQ(crc16(data), testimg::crc16(data));
  // Every split of short inputs: the eight-byte steps and the byte steps agree.
  for (std::size_t length = 0; length <= 40; ++length)
    for (std::size_t split = 0; split <= length; ++split) {
      const std::span<const std::uint8_t> part = first(data, length);
      const std::uint16_t crc = crc16(part.subspan(split), crc16(part.first(split)));
      ASSERT_EQ(crc, testimg::crc16(Bytes(part.begin(), part.end()))) << length << " split at " << split;
    }
}

TEST(Crc16, LongRunsGiveTheBitwiseCrcAtEveryLengthAlignmentAndStart) {
  // Runs of 64 bytes and more are folded (where the processor can): every length up to
  // several folding steps, from every alignment, after a CRC that has already run.
  const Bytes data = testimg::pseudo_random(600, 9);
  for (std::size_t length = 0; length <= 400; ++length)
    for (std::size_t offset = 0; offset < 16; offset += 5) {
      const std::span<const std::uint8_t> part = std::span<const std::uint8_t>(data).subspan(offset, length);
      const Bytes expected_of(part.begin(), part.end());
      const std::size_t head = length % 7;
      ASSERT_EQ(crc16(part.subspan(head), crc16(part.first(head))), testimg::crc16(expected_of))
          << length << " from " << offset;
      ASSERT_EQ(crc16(part), testimg::crc16(expected_of)) << length << " from " << offset << " in one call";
    }
}

TEST(ByteSum, WrapsModulo256) {
  EXPECT_EQ(byte_sum({}), 0);
  EXPECT_EQ(byte_sum(Bytes{0xFF, 0x01}), 0x00);
  EXPECT_EQ(byte_sum(Bytes{0x80, 0x80, 0x80}), 0x80);
  EXPECT_EQ(byte_sum(Bytes(257, 0xFF)), 0xFF);
}

TEST(ModuleHeader, HeaderSumCoversTheHBytesAfterTheFirstTwo) {
  struct Case {
    std::string name;
    unsigned h;
  };
  for (const Case& c : {Case{"", 25}, Case{"VGA.BIN", 32}, Case{std::string(230, 'n'), 255}}) {
    SCOPED_TRACE(c.h);
    const Bytes file = testimg::stored_module(c.name, 0x4013, text("data"));
    EXPECT_EQ(file[HDR_SIZE], c.h);
    EXPECT_EQ(byte_sum(std::span<const std::uint8_t>(file).subspan(HDR_METHOD, c.h)), file[HDR_SUM]);
    // The CRC sits right after the name, the header is H + 2 bytes long.
    EXPECT_EQ(read_le(file.data() + HDR_NAME + c.name.size(), 2), testimg::crc16(text("data")));
    EXPECT_EQ(file.size(), c.h + 2 + 4 + 1);
  }
  // Changing a byte outside offsets 2 .. H + 1 does not change the sum.
  Bytes file = testimg::stored_module("A", 1, text("xyz"));
  const std::uint8_t before = formattest::header_sum_of(file);
  file[1] ^= 0x55;
  file[file[0] + 2] ^= 0x55;
  EXPECT_EQ(formattest::header_sum_of(file), before);
}

TEST(ModuleHeader, LittleEndianFields) {
  std::uint8_t b[4] = {};
  write_le(b, 4, 0x12345678);
  EXPECT_EQ(b[0], 0x78);
  EXPECT_EQ(b[3], 0x12);
  EXPECT_EQ(read_le(b, 4), 0x12345678u);
  EXPECT_EQ(read_le(b, 2), 0x5678u);
  EXPECT_EQ(read_le(b, 1), 0x78u);
  write_le(b, 2, 0xABCDEF);
  EXPECT_EQ(read_le(b, 4), 0x1234CDEFu);
}

// A whole header gives its fields as stored.
TEST(ReadModuleHeader, ReadsEveryFieldOfAWholeHeader) {
  const Bytes data = testimg::pseudo_random(300, 1);
  const Bytes file = testimg::module_file("VGA.BIN", 0x4013, Bytes(120, 0xAA), 300, 0xBEEF, '5', 0x0008);
  ModuleHeader h;
  ASSERT_EQ(read_module_header(file, h), HeaderStatus::read);
  EXPECT_EQ(h.h, 32u);
  EXPECT_EQ(h.method_digit, '5');
  EXPECT_TRUE(h.method_known);
  EXPECT_EQ(h.packed_size, 120u);
  EXPECT_EQ(h.original_size, 300u);
  EXPECT_EQ(h.load.segment, 0x4013);
  EXPECT_EQ(h.load.offset, 0x0008);
  EXPECT_EQ(h.crc, 0xBEEF);
  EXPECT_EQ(h.stored_name, "VGA.BIN");
  EXPECT_EQ(h.data_offset, 34u);
  // The header alone is enough: the data need not follow.
  ModuleHeader alone;
  ASSERT_EQ(read_module_header(first(file, 34), alone), HeaderStatus::read);
  EXPECT_EQ(alone.packed_size, 120u);
  EXPECT_EQ(alone.stored_name, "VGA.BIN");
  // The longest name: H = 255.
  const std::string longest(MAX_NAME_LENGTH, 'n');
  ModuleHeader l;
  ASSERT_EQ(read_module_header(testimg::stored_module(longest, 1, data), l), HeaderStatus::read);
  EXPECT_EQ(l.h, 255u);
  EXPECT_EQ(l.stored_name, longest);
  EXPECT_EQ(l.crc, testimg::crc16(data));
  EXPECT_EQ(l.original_size, 300u);
}

TEST(ReadModuleHeader, MissingShortAndDamagedHeaders) {
  const Bytes good = testimg::stored_module("DATA.BIN", 0x4013, testimg::pseudo_random(100, 2));
  Bytes wrong_sum = good;
  wrong_sum[HDR_SUM] ^= 0x01;
  Bytes changed_field = good;
  changed_field[HDR_ORIGINAL_SIZE] ^= 0x01;  // inside the summed bytes
  struct Case {
    const char* name;
    Bytes bytes;
    HeaderStatus status;
  };
  const Case cases[] = {
      {"no bytes", {}, HeaderStatus::none},
      {"first byte 0", Bytes{0x00, 0x12, 0x34}, HeaderStatus::none},
      {"first byte 0 before a whole module",
       [&] {
         Bytes b = good;
         b[HDR_SIZE] = 0;
         return b;
       }(),
       HeaderStatus::none},
      {"one byte", Bytes{0x20}, HeaderStatus::sum_error},
      {"ends inside the header", Bytes(good.begin(), good.begin() + 20), HeaderStatus::sum_error},
      {"ends one byte before the header's end", Bytes(good.begin(), good.begin() + good[0] + 1),
       HeaderStatus::sum_error},
      {"wrong header sum", wrong_sum, HeaderStatus::sum_error},
      {"a field changed under its sum", changed_field, HeaderStatus::sum_error},
      {"the header exactly", Bytes(good.begin(), good.begin() + good[0] + 2), HeaderStatus::read},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ModuleHeader h;
    h.stored_name = "stale";
    h.packed_size = 77;
    EXPECT_EQ(read_module_header(c.bytes, h), c.status);
    if (c.status != HeaderStatus::read) {
      // Nothing of an earlier header is left.
      EXPECT_EQ(h.stored_name, "");
      EXPECT_EQ(h.packed_size, 0u);
    }
  }
}

TEST(ReadModuleHeader, MethodsAreKnownByTheirWholeText) {
  struct Case {
    const char* method;
    std::uint8_t digit;
    bool known;
  };
  const Case cases[] = {
      {"-lh0-", '0', true},  {"-lh4-", '4', true},  {"-lh5-", '5', true},  {"-lh1-", '1', false},
      {"-lh6-", '6', false}, {"-lz5-", '5', false}, {"-lh0x", '0', false}, {"xlh4-", '4', false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    Bytes m = testimg::stored_module("ODD.BIN", 0x4013, Bytes(10, 1));
    std::memcpy(m.data() + HDR_METHOD, c.method, 5);
    ModuleHeader h;
    ASSERT_EQ(read_module_header(resummed(m), h), HeaderStatus::read);
    EXPECT_EQ(h.method_digit, c.digit);
    EXPECT_EQ(h.method_known, c.known);
  }
}

// Fields past the header's H + 2 bytes read as 0, whatever bytes follow it.
TEST(ReadModuleHeader, AHeaderTooShortForItsFieldsReadsZeros) {
  // H = 3: only the bytes at offsets 2 to 4 are header; the method digit reads as 0.
  Bytes tiny{3, 0, '-', 'l', 'h', '5', '-', 0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80, 0x13, 0x40};
  tiny = resummed(tiny);
  ModuleHeader h;
  ASSERT_EQ(read_module_header(tiny, h), HeaderStatus::read);
  EXPECT_EQ(h.h, 3u);
  EXPECT_EQ(h.method_digit, 0);
  EXPECT_FALSE(h.method_known);
  EXPECT_EQ(h.packed_size, 0u);
  EXPECT_EQ(h.original_size, 0u);
  EXPECT_EQ(h.load.segment, 0);
  EXPECT_EQ(h.stored_name, "");
  EXPECT_EQ(h.data_offset, 5u);

  // H = 20: the name-length byte (offset 21) is the header's last; the name is cut at
  // the header's end.
  Bytes cut = testimg::stored_module("NAME.BIN", 0x4013, Bytes(10, 1));
  cut[HDR_SIZE] = 20;
  cut = resummed(cut);
  ASSERT_EQ(read_module_header(cut, h), HeaderStatus::read);
  EXPECT_EQ(h.method_digit, '0');
  EXPECT_EQ(h.load.segment, 0x4013);
  EXPECT_EQ(h.stored_name, "");
}

TEST(ReadModuleHeader, TheNameEndsAtAZeroByteOrTheHeaderEnd) {
  const Bytes data = testimg::pseudo_random(30, 3);
  ModuleHeader h;
  ASSERT_EQ(read_module_header(testimg::module_file(std::string("AB\0CD", 5), 1, data, 30, 0, '0'), h),
            HeaderStatus::read);
  EXPECT_EQ(h.stored_name, "AB");
  EXPECT_EQ(h.crc, 0);

  // A name length that claims more bytes than the header holds: the name stops at the
  // header's last byte (the CRC, the system byte 0x20 and the extension size follow the
  // name inside it).
  Bytes claims = testimg::module_file("NAME.BIN", 1, data, 30, 0x4142, '0');
  claims[HDR_NAME_LENGTH] = 200;
  ASSERT_EQ(read_module_header(resummed(claims), h), HeaderStatus::read);
  EXPECT_EQ(h.stored_name, std::string("NAME.BIN") + "BA ");
}

}  // namespace
