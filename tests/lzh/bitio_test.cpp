// Bit output and input: byte packing, the incompressible rule, and reading that stops at
// packed_size bytes.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "image/format/module.hpp"
#include "lzh/bitio_internal.hpp"
#include "tests/lzh/lzh_test_support.hpp"
#include "tests/support/scratch.hpp"

namespace {

using lzhtest::Bytes;

class BitOutputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    lzhtest::reset_everything();
    out_ = testimg::temp_stream();
    streams.packed_stream = out_;
    codec.original_size = 1000;
    start_bit_output();
  }
  void TearDown() override {
    std::fclose(out_);
    streams.packed_stream = nullptr;
  }
  Bytes written() { return lzhtest::contents(out_); }
  std::FILE* out_ = nullptr;
};

TEST_F(BitOutputTest, WholeBytesGoOutHighBitsFirstAndPaddingCompletesThePendingByte) {
  // put_bits(7, 0) is the padding that ends a stream.
  struct Case {
    const char* name;
    std::vector<std::pair<unsigned, std::uint32_t>> fields;  // (width, value)
    Bytes written;
    unsigned out_free;
  };
  const Case cases[] = {
      {"sixteen bits with nothing pending are two bytes", {{16, 0xA1B2}}, {0xA1, 0xB2}, 8},
      {"zero bits change nothing", {{3, 5}, {0, 0}}, {}, 5},
      {"padding writes the partial byte and leaves two bits pending", {{3, 0b101}, {7, 0}}, {0xA0}, 6},
      {"a second padding writes one more byte", {{3, 0b101}, {7, 0}, {7, 0}}, {0xA0, 0x00}, 7},
      {"padding with nothing pending writes nothing", {{8, 0x3C}, {7, 0}}, {0x3C}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    for (const auto& [width, value] : c.fields) put_bits(width, value);
    EXPECT_EQ(written(), c.written);
    EXPECT_EQ(bit_io.out_free, c.out_free);
    EXPECT_EQ(codec.packed_size, c.written.size());
  }
}

TEST_F(BitOutputTest, FieldsOfMixedWidthsMatchTheTestWriter) {
  lzhtest::BitWriter expected;
  const unsigned fields[][2] = {{5, 17}, {16, 0xFFFF}, {1, 1}, {9, 300}, {13, 4097}, {2, 2}, {16, 1}};
  for (const auto& f : fields) {
    put_bits(f[0], f[1]);
    expected.put(f[0], f[1]);
  }
  put_bits(7, 0);
  EXPECT_EQ(written(), expected.bytes());
}

TEST_F(BitOutputTest, BytesAtOrPastTheInputSizeAreDroppedAndFlagged) {
  codec.original_size = 2;
  put_bits(16, 0x1234);
  EXPECT_FALSE(codec.incompressible);  // exactly as long as the input is accepted
  put_bits(8, 0x56);
  EXPECT_TRUE(codec.incompressible);
  EXPECT_EQ(codec.packed_size, 2u);
  EXPECT_EQ(written(), (Bytes{0x12, 0x34}));
  put_bits(4, 0xF);  // bookkeeping goes on
  EXPECT_EQ(bit_io.out_free, 4u);
}

class BitInputTest : public ::testing::Test {
 protected:
  void SetUp() override { lzhtest::reset_everything(); }
  void TearDown() override {
    if (in_) std::fclose(in_);
    streams.archive_stream = nullptr;
  }
  void open(const Bytes& data, std::uint32_t packed_size) {
    in_ = lzhtest::file_with(data);
    streams.archive_stream = in_;
    codec.packed_size = packed_size;
    start_bit_input();
  }
  std::FILE* in_ = nullptr;
};

TEST_F(BitInputTest, StartFillsTheWindowWithTheFirstTwoBytes) {
  open({0xDE, 0xAD, 0xBE, 0xEF}, 4);
  EXPECT_EQ(bit_io.in_window, 0xDEAD);
  EXPECT_EQ(codec.packed_size, 2u);  // two packed bytes not yet fetched
  EXPECT_LE(std::ftell(in_), 4);
}

TEST_F(BitInputTest, GetBitsReadsFieldsMostSignificantFirst) {
  lzhtest::BitWriter w;
  const unsigned fields[][2] = {{3, 5}, {16, 0xBEEF}, {1, 0}, {9, 511}, {0, 0}, {12, 0xABC}, {4, 9}};
  for (const auto& f : fields) w.put(f[0], f[1]);
  Bytes data = w.bytes();
  open(data, static_cast<std::uint32_t>(data.size()));
  for (const auto& f : fields) EXPECT_EQ(get_bits(f[0]), f[1]) << "width " << f[0];
}

TEST_F(BitInputTest, NothingPastPackedSizeIsRead) {
  open({0x9C, 0x77, 0x77}, 1);
  EXPECT_EQ(bit_io.in_window, 0x9C00);
  EXPECT_EQ(std::ftell(in_), 1);
  consume_bits(16);
  consume_bits(16);
  EXPECT_EQ(bit_io.in_window, 0);
  EXPECT_EQ(std::ftell(in_), 1);
}

TEST_F(BitInputTest, TheEndOfTheFileReadsAs255) {
  open({0x12}, 3);
  EXPECT_EQ(bit_io.in_window, 0x12FF);
  consume_bits(8);
  EXPECT_EQ(bit_io.in_window, 0xFFFF);
  consume_bits(8);
  EXPECT_EQ(bit_io.in_window, 0xFF00);  // packed_size used up: zero bits follow
  EXPECT_EQ(codec.packed_size, 0u);
}

TEST_F(BitInputTest, ConsumingMoreThanSixteenBitsDropsThemAll) {
  lzhtest::BitWriter w;
  w.put(17, 0x1FFFF);
  w.put(16, 0x1234);
  Bytes data = w.bytes();
  open(data, static_cast<std::uint32_t>(data.size()));
  consume_bits(17);
  EXPECT_EQ(bit_io.in_window, 0x1234);
}

}  // namespace
