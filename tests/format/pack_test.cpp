// Packing and unpacking without -lh5- data: the ratio, names that do not fit a header,
// inputs too large for one, the stored form, and unpacking stored modules and damaged,
// missing or foreign headers.  Each outcome is a status with what came out.
#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <sys/mman.h>
#endif

#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "optmix/lzh.hpp"
#include "optmix/module.hpp"
#include "tests/format/format_support.hpp"
#include "tests/support/skip.hpp"
#include "tools/support/image_builder.hpp"
#include "tools/support/open_files.hpp"

namespace {

using formattest::Bytes;
using formattest::CollectSink;
using formattest::resummed;
using formattest::text;
using formattest::unpack;
using namespace optmix;
using testimg::stored_module;

TEST(RatioPermille, TenthsOfAPercentWithoutOverflow) {
  struct Case {
    std::uint32_t packed, original, permille;
  };
  const Case cases[] = {
      {500, 1000, 500},
      {0, 0, 0},
      {7, 0, 0},
      {1000, 1000, 1000},
      {1, 3, 333},
      {2, 3, 667},
      {0xFFFFFFFF, 0xFFFFFFFF, 1000},
      {0x20000000, 0x40000000, 500},
      {123456, 1000000, 123},
      {1, 2000, 1},
      {1, 2001, 0},
      {0x19999999, 0x19999999, 1000},
      {2000000000, 1000000000, 2000},  // above 100%, large sizes: no overflow
      {3, 2, 1500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.packed << "/" << c.original);
    EXPECT_EQ(ratio_permille(c.packed, c.original), c.permille);
  }
}

// A stored module is the header, the input as it is, and the end byte; its header sum
// covers the H bytes after the first two and its CRC follows the name.
TEST(PackModule, IncompressibleInputIsStoredWithItsWholeHeader) {
  lzh::Encoder encoder;
  for (std::size_t size : {1u, 2u, 8192u, 8193u, 20000u}) {
    SCOPED_TRACE(size);
    const Bytes data = testimg::pseudo_random(size, 3);
    PackedModule m;
    m.file = {1, 2, 3};  // replaced
    ASSERT_EQ(pack_module(encoder, data, "A.B", LoadAddress{0x4013, 8}, m), PackStatus::packed);
    EXPECT_TRUE(m.stored);
    EXPECT_EQ(m.original_size, size);
    EXPECT_EQ(m.packed_size, size);
    EXPECT_EQ(m.file, testimg::module_file("A.B", 0x4013, data, static_cast<std::uint32_t>(size), testimg::crc16(data),
                                           '0', 8));
    ASSERT_EQ(m.file.size(), 28 + 2 + size + 1);
    EXPECT_EQ(m.file[0], 28);
    EXPECT_EQ(read_le(m.file.data() + 25, 2), testimg::crc16(data));
    EXPECT_EQ(m.file[1], formattest::header_sum_of(m.file));
    EXPECT_EQ(ratio_permille(m.packed_size, m.original_size), 1000u);
  }
}

TEST(PackModule, AnEmptyInputIsAStoredModuleOfNoBytes) {
  lzh::Encoder encoder;
  PackedModule m;
  ASSERT_EQ(pack_module(encoder, {}, "in.bin", LoadAddress{0x7000, 0}, m), PackStatus::packed);
  EXPECT_TRUE(m.stored);
  EXPECT_EQ(m.packed_size, 0u);
  EXPECT_EQ(m.original_size, 0u);
  EXPECT_EQ(m.file, testimg::module_file("in.bin", 0x7000, {}, 0, 0, '0'));
  EXPECT_EQ(m.file.size(), 6u + 25 + 3);
  EXPECT_EQ(ratio_permille(m.packed_size, m.original_size), 0u);
}

// A name that does not fit a header is refused before anything is made.
TEST(PackModule, ANameThatDoesNotFitAHeaderIsRefused) {
  lzh::Encoder encoder;
  const Bytes data = text("data");
  PackedModule m;
  m.file = {1, 2, 3};
  EXPECT_EQ(pack_module(encoder, data, std::string(MAX_NAME_LENGTH + 1, 'x'), LoadAddress{1, 0}, m),
            PackStatus::name_too_long);
  EXPECT_TRUE(m.file.empty());
  EXPECT_EQ(m.packed_size, 0u);
  // The longest name that fits: H = 255.
  ASSERT_EQ(pack_module(encoder, data, std::string(MAX_NAME_LENGTH, 'n'), LoadAddress{1, 0}, m), PackStatus::packed);
  EXPECT_EQ(m.file[HDR_SIZE], 255);
  ModuleHeader h;
  ASSERT_EQ(read_module_header(m.file, h), HeaderStatus::read);
  EXPECT_EQ(h.stored_name, std::string(MAX_NAME_LENGTH, 'n'));
}

// An input of 4 GiB cannot be described by the header's 32-bit sizes: refused without
// being read (the bytes are mapped, never touched).
TEST(PackModule, AnInputOf4GiBIsTooLarge) {
  SKIP_ON_WINDOWS("maps 4 GiB of address space with mmap");
#if !defined(_WIN32)
  const std::size_t size = std::size_t{1} << 32;
  void* p = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) GTEST_SKIP() << "no 4 GiB of address space";
  lzh::Encoder encoder;
  PackedModule m;
  EXPECT_EQ(pack_module(encoder, std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(p), size), "BIG",
                        LoadAddress{1, 0}, m),
            PackStatus::too_large);
  EXPECT_TRUE(m.file.empty());
  ::munmap(p, size);
#endif
}

// --- Unpacking -----------------------------------------------------------------------

TEST(UnpackModule, StoredModulesUnpackToTheirBytesInPiecesOfAtMost64KiB) {
  lzh::Decoder decoder;
  for (std::size_t size : {0u, 1u, 2u, 3u, 8191u, 8192u, 8193u, 65536u, 70000u}) {
    SCOPED_TRACE(size);
    const Bytes data = testimg::pseudo_random(size, static_cast<std::uint32_t>(size) + 1);
    CollectSink sink;
    const UnpackResult r = unpack_module(decoder, stored_module("DATA.BIN", 0x4013, data), sink);
    EXPECT_EQ(r.status, UnpackStatus::unpacked);
    EXPECT_TRUE(r.crc_ok);
    EXPECT_FALSE(r.ran_out);
    EXPECT_EQ(r.produced, size);
    EXPECT_EQ(sink.bytes, data);
    EXPECT_LE(sink.largest_piece, 0x10000u);
    EXPECT_EQ(r.header.stored_name, "DATA.BIN");
    // As it lies in a region, with its sum byte after the end byte.
    const formattest::Unpacked placed = unpack(decoder, testimg::with_sum_byte(stored_module("D", 1, data)));
    EXPECT_EQ(placed.result.status, UnpackStatus::unpacked);
    EXPECT_EQ(placed.bytes, data);
  }
}

// The stored data is the packed-size bytes after the header: the original size of them
// comes out, whatever follows.
TEST(UnpackModule, StoredDataIsReadOnlyUpToTheOriginalSize) {
  lzh::Decoder decoder;
  const Bytes data = testimg::pseudo_random(100, 8);
  const Bytes first60(data.begin(), data.begin() + 60);
  const formattest::Unpacked u =
      unpack(decoder, testimg::module_file("P.BIN", 1, data, 60, testimg::crc16(first60), '0'));
  EXPECT_EQ(u.result.status, UnpackStatus::unpacked);
  EXPECT_TRUE(u.result.crc_ok);
  EXPECT_EQ(u.bytes, first60);
}

// Nothing to unpack gives no bytes and no header, and no word: a decoder that unpacked
// a good module before shows nothing of it.
TEST(UnpackModule, NoHeaderGivesNothing) {
  lzh::Decoder decoder;
  const Bytes good = stored_module("GOOD.BIN", 0x4013, testimg::pseudo_random(500, 4));
  const Bytes cases[] = {{}, Bytes{0x00, 0x12, 0x34}};
  for (const Bytes& c : cases) {
    SCOPED_TRACE(c.size());
    ASSERT_EQ(unpack(decoder, good).result.status, UnpackStatus::unpacked);
    const formattest::Unpacked u = unpack(decoder, c);
    EXPECT_EQ(u.result.status, UnpackStatus::no_header);
    EXPECT_EQ(u.result.produced, 0u);
    EXPECT_EQ(u.result.header.stored_name, "");
    EXPECT_TRUE(u.bytes.empty());
  }
}

TEST(UnpackModule, UnknownMethodsGiveTheirDigitAndNothing) {
  const Bytes data = testimg::pseudo_random(50, 5);
  struct Case {
    const char* method;
    unsigned digit;
  };
  const Case cases[] = {{"-lh1-", 49}, {"-lh6-", 54}, {"-lz5-", 53}, {"-lh0x", 48}, {"xlh4-", 52}};
  lzh::Decoder decoder;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    Bytes m = stored_module("ODD.BIN", 0x4013, data);
    std::memcpy(m.data() + HDR_METHOD, c.method, 5);
    const formattest::Unpacked u = unpack(decoder, resummed(m));
    EXPECT_EQ(u.result.status, UnpackStatus::unknown_method);
    EXPECT_EQ(u.result.header.method_digit, c.digit);
    EXPECT_EQ(u.result.header.stored_name, "ODD.BIN");
    EXPECT_EQ(u.result.produced, 0u);
    EXPECT_TRUE(u.bytes.empty());
  }
}

TEST(UnpackModule, AHeaderTooShortForItsFieldsReadsNothingOfAnEarlierHeader) {
  lzh::Decoder decoder;
  ASSERT_EQ(unpack(decoder, stored_module("GOOD.BIN", 0x4013, Bytes(10, 1))).result.status, UnpackStatus::unpacked);
  // H = 3: only the bytes at offsets 2 to 4 exist; the method digit reads as 0.
  const Bytes tiny{3, static_cast<std::uint8_t>('-' + 'l' + 'h'), '-', 'l', 'h'};
  const formattest::Unpacked u = unpack(decoder, tiny);
  EXPECT_EQ(u.result.status, UnpackStatus::unknown_method);
  EXPECT_EQ(u.result.header.method_digit, 0);
  EXPECT_EQ(u.result.header.original_size, 0u);
  EXPECT_TRUE(u.bytes.empty());
}

TEST(UnpackModule, ACrcMismatchKeepsTheBytesAndGivesTheStoredName) {
  lzh::Decoder decoder;
  const Bytes data = testimg::pseudo_random(3000, 6);
  const formattest::Unpacked bad =
      unpack(decoder, testimg::module_file("MICRO.BIN", 0x4001, data, 3000, testimg::crc16(data) ^ 0x100, '0'));
  EXPECT_EQ(bad.result.status, UnpackStatus::unpacked);
  EXPECT_FALSE(bad.result.crc_ok);
  EXPECT_FALSE(bad.result.ran_out);
  EXPECT_EQ(bad.result.header.stored_name, "MICRO.BIN");
  EXPECT_EQ(bad.bytes, data);
  EXPECT_EQ(bad.result.produced, 3000u);
  // A name with a zero byte in it is given up to that byte.
  const formattest::Unpacked zero_name =
      unpack(decoder, testimg::module_file(std::string("AB\0CD", 5), 1, data, 3000, 0, '0'));
  EXPECT_FALSE(zero_name.result.crc_ok);
  EXPECT_EQ(zero_name.result.header.stored_name, "AB");
}

TEST(UnpackModule, DamagedHeadersAndShortStoredDataGiveNothing) {
  const Bytes data = testimg::pseudo_random(10000, 7);
  const Bytes good = stored_module("DATA.BIN", 0x4013, data);
  Bytes wrong_sum = good;
  wrong_sum[HDR_SUM] ^= 0x01;
  struct Case {
    const char* name;
    Bytes file;
    UnpackStatus status;
  };
  const Case cases[] = {
      {"wrong header sum", wrong_sum, UnpackStatus::sum_error},
      {"file ends inside the header", Bytes(good.begin(), good.begin() + 20), UnpackStatus::sum_error},
      {"file of one byte", Bytes{0x20}, UnpackStatus::sum_error},
      {"stored data cut short", Bytes(good.begin(), good.begin() + 5000), UnpackStatus::short_stored},
      {"original size above the stored size", testimg::module_file("DATA.BIN", 1, data, 10001, 0, '0'),
       UnpackStatus::short_stored},
  };
  lzh::Decoder decoder;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const formattest::Unpacked u = unpack(decoder, c.file);
    EXPECT_EQ(u.result.status, c.status);
    EXPECT_EQ(u.result.produced, 0u);
    EXPECT_TRUE(u.bytes.empty());
  }
  // The packed-size field bounds the stored data even when more bytes follow it.
  Bytes field_short = stored_module("DATA.BIN", 1, data);
  write_le(field_short.data() + HDR_PACKED_SIZE, 4, 9999);
  EXPECT_EQ(unpack(decoder, resummed(field_short)).result.status, UnpackStatus::short_stored);
}

// A sink that refuses a piece stops unpacking there: nothing after it is offered.
TEST(UnpackModule, ASinkThatRefusesStopsUnpacking) {
  lzh::Decoder decoder;
  const Bytes data = testimg::pseudo_random(200000, 12);
  for (std::size_t limit : {std::size_t{0}, std::size_t{0x10000}, std::size_t{150000}}) {
    SCOPED_TRACE(limit);
    CollectSink sink(limit);
    const UnpackResult r = unpack_module(decoder, stored_module("DATA.BIN", 1, data), sink);
    EXPECT_EQ(r.status, UnpackStatus::stopped);
    EXPECT_LE(sink.bytes.size(), limit);
    EXPECT_EQ(sink.bytes, Bytes(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(sink.bytes.size())));
    EXPECT_EQ(sink.pieces, sink.bytes.size() / 0x10000 + 1);  // the refused piece was the last offered
  }
}

// Unpacking that fails leaves nothing behind in the process: no file is opened, and the
// same decoder unpacks the next module as a fresh one would.
TEST(UnpackModule, FailedUnpackingLeavesNothingBehind) {
  const Bytes short_stored = testimg::module_file("S.BIN", 0x4013, Bytes(10, 7), 100, 0, '0');
  // -lh5- data whose first pre-code is a single-form symbol outside its alphabet.
  const Bytes bad_table = testimg::module_file("B.BIN", 0x4013, Bytes{0x00, 0x05, 0x07, 0xFF}, 100, 0, '5');
  const Bytes good = stored_module("G.BIN", 0x4013, testimg::pseudo_random(1000, 13));
  lzh::Decoder decoder;
  const int before = testimg::open_file_count();
  const std::pair<const Bytes*, UnpackStatus> cases[] = {{&short_stored, UnpackStatus::short_stored},
                                                         {&bad_table, UnpackStatus::bad_table}};
  for (const auto& [file, status] : cases) {
    SCOPED_TRACE(static_cast<int>(status));
    EXPECT_EQ(unpack(decoder, *file).result.status, status);
    EXPECT_EQ(testimg::open_file_count(), before);
    const formattest::Unpacked next = unpack(decoder, good);
    EXPECT_EQ(next.result.status, UnpackStatus::unpacked);
    EXPECT_TRUE(next.result.crc_ok);
  }
}

}  // namespace
