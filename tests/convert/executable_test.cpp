// The route an input takes (its first bytes), the body of an executable and the merged
// ACPI table, on inputs of every length around the header's claim.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "optmix/convert.hpp"
#include "tools/support/image_builder.hpp"

namespace {

using testimg::Bytes;

// "MZ", header paragraphs `paragraphs`, the rest up to `length` numbered bytes.
Bytes executable(std::uint16_t paragraphs, std::size_t length) {
  // Each byte starts as i * 3 + 1, cut to 8 bits, so bytes differ by position and a body taken
  // from the wrong offset fails the comparison. The signature and count then overwrite only the
  // bytes that fit in `length`.
  Bytes out(length);
  for (std::size_t i = 0; i < length; ++i) out[i] = static_cast<std::uint8_t>(i * 3 + 1);
  if (length > 0) out[0] = 'M';
  if (length > 1) out[1] = 'Z';
  // Bytes 8 and 9 hold the header size in 16-byte paragraphs, low byte first. With length 9 only
  // the low byte is written, which the case of a file ending inside the count relies on.
  if (length > 8) out[8] = static_cast<std::uint8_t>(paragraphs);
  if (length > 9) out[9] = static_cast<std::uint8_t>(paragraphs >> 8);
  return out;
}

// When `from` is at or past the end this gives an empty vector instead of an iterator beyond the
// end, so headers claiming more than the file expect an empty body.
Bytes tail(const Bytes& b, std::size_t from) { return from < b.size() ? Bytes(b.begin() + static_cast<std::ptrdiff_t>(from), b.end()) : Bytes{}; }

TEST(InputPeekTest, TheFirstBytesChooseTheRoute) {
  struct Case {
    const char* name;
    std::string input;
    bool packed, bitmap, exe;
  } cases[] = {
      {"packed module", std::string("\x20\x00-lh5-", 7), true, false, false},
      {"stored module", std::string("\x20\x00-lh0-", 7), true, false, false},
      {"'-lh' only at 2 to 4", "ab-lh", true, false, false},
      {"bitmap", "BM\x36", false, true, false},
      {"executable", "MZ", false, false, true},
      {"lower-case letters", "bm", false, false, false},
      {"one byte", "B", false, false, false},
      {"nothing (an empty file: its bytes may have no address)", "", false, false, false},
      {"'-l' cut by the end", "ab-l", false, false, false},
  };
  // The packed route needs "-lh" at bytes 2 to 4, whatever bytes 0 and 1 are. A signature cut by
  // the end ("ab-l") and lower-case "bm" choose no route.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes input(c.input.begin(), c.input.end());  // empty: no data pointer
    const optmix::InputPeek peek(input);
    // The kept length is the input size capped at SIZE, e.g. 0 for the empty input and 2 for "MZ".
    EXPECT_EQ(peek.length, std::min(input.size(), optmix::InputPeek::SIZE));
    EXPECT_EQ(peek.is_packed(), c.packed);
    EXPECT_EQ(peek.is_bitmap(), c.bitmap);
    EXPECT_EQ(peek.is_executable(), c.exe);
  }
}

TEST(InputPeekTest, KeepsAtMostItsSizeAndReadsMissingBytesAsZero) {
  const Bytes long_input = testimg::pseudo_random(100, 7);
  const optmix::InputPeek peek(long_input);
  EXPECT_EQ(peek.length, optmix::InputPeek::SIZE);
  EXPECT_TRUE(std::equal(peek.bytes, peek.bytes + optmix::InputPeek::SIZE, long_input.begin()));
  // Nine bytes: byte 8 gives the count's low byte 0x12 and byte 9 lies past the end, so the body
  // offset is 0x12 * 16 = 288.
  const Bytes short_input = {'M', 'Z', 1, 2, 3, 4, 5, 6, 0x12};
  const optmix::InputPeek short_peek(short_input);
  EXPECT_EQ(short_peek.length, 9u);
  EXPECT_EQ(short_peek.body_offset(), 0x12u * 16);  // byte 9 missing: 0
  for (std::size_t i = 9; i < optmix::InputPeek::SIZE; ++i) EXPECT_EQ(short_peek.bytes[i], 0) << i;
}

TEST(ExecutableBodyTest, TheBodyIsWhatFollowsTheHeaderParagraphs) {
  struct Case {
    const char* name;
    std::uint16_t paragraphs;
    std::size_t length;
    std::size_t body_at;  // == length: empty body
  } cases[] = {
      {"two paragraphs", 2, 100, 32},
      {"no header paragraphs: all of it", 0, 50, 0},
      {"header ending one byte before the end", 6, 97, 96},
      {"header ending at the end", 6, 96, 96},
      {"header claiming more than the file", 7, 96, 96},
      {"header claiming 0xFFFF paragraphs", 0xFFFF, 300, 300},
      {"high byte of the paragraph count", 0x100, 0x1001, 0x1000},
      {"file ending inside the count (its low byte)", 1, 9, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // For example, 0x100 paragraphs put the body at 0x1000, leaving one byte of a 0x1001-byte
    // file. 0xFFFF paragraphs claim 1048560 bytes, so a 300-byte file has an empty body.
    const Bytes exe = executable(c.paragraphs, c.length);
    const auto body = optmix::executable_body(exe);
    EXPECT_EQ(Bytes(body.begin(), body.end()), tail(exe, c.body_at));
  }
}

TEST(MergeAcpiTableTest, ExecutableBodyOrWholeInputThenTheTable) {
  const Bytes table = testimg::pseudo_random(40, 9);
  // Two header paragraphs put this 70-byte file's body at 32, so 38 body bytes precede the table.
  const Bytes exe = executable(2, 70);
  Bytes not_exe = testimg::pseudo_random(30, 3);
  not_exe[0] = 'Z';  // not "MZ": taken whole, whatever byte 8 says
  struct Case {
    const char* name;
    Bytes first, second, expected;
  } cases[] = {
      {"executable: its body", exe, table, [&] { Bytes e = tail(exe, 32); e.insert(e.end(), table.begin(), table.end()); return e; }()},
      {"not an executable: all of it", not_exe, table, [&] { Bytes e = not_exe; e.insert(e.end(), table.begin(), table.end()); return e; }()},
      {"executable whose header claims everything", executable(0xFFFF, 20), table, table},
      {"empty table", exe, {}, tail(exe, 32)},
      {"both empty", {}, {}, {}},
  };
  // Each expected value is the body, or the whole first input when it lacks "MZ", followed by the
  // table. A header claiming every byte leaves only the table.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(optmix::merge_acpi_table(c.first, c.second), c.expected);
  }
}

}  // namespace
