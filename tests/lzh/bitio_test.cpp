// Bit output and input: byte packing, the incompressible rule, and reading that never
// leaves the packed bytes.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "lzh/bitio_internal.hpp"
#include "tests/lzh/lzh_test_support.hpp"

namespace {

using lzhtest::Bytes;
using optmix::lzh::detail::BitInput;
using optmix::lzh::detail::PackedOutput;

// A packed output over a buffer of its own, with room for 1,000 bytes.
class BitOutputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    storage_.assign(1024, 0xEE);
    out_ = PackedOutput{};
    out_.data = storage_.data();
    out_.limit = 1000;
  }
  Bytes written() const { return Bytes(storage_.begin(), storage_.begin() + static_cast<long>(out_.size)); }
  Bytes storage_;
  PackedOutput out_;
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
    SetUp();
    for (const auto& [width, value] : c.fields) out_.put_bits(width, value);
    EXPECT_EQ(written(), c.written);
    EXPECT_EQ(out_.free, c.out_free);
    EXPECT_FALSE(out_.full);
  }
}

TEST_F(BitOutputTest, FieldsOfMixedWidthsMatchTheTestWriter) {
  lzhtest::BitWriter expected;
  const unsigned fields[][2] = {{5, 17}, {16, 0xFFFF}, {1, 1}, {9, 300}, {13, 4097}, {2, 2}, {16, 1}};
  for (const auto& f : fields) {
    out_.put_bits(f[0], f[1]);
    expected.put(f[0], f[1]);
  }
  out_.put_bits(7, 0);
  EXPECT_EQ(written(), expected.bytes());
}

TEST_F(BitOutputTest, BytesAtOrPastTheInputSizeAreDroppedAndFlagged) {
  out_.limit = 2;
  out_.put_bits(16, 0x1234);
  EXPECT_FALSE(out_.full);  // exactly as long as the input is accepted
  out_.put_bits(8, 0x56);
  EXPECT_TRUE(out_.full);
  EXPECT_EQ(out_.size, 2u);
  EXPECT_EQ(written(), (Bytes{0x12, 0x34}));
  EXPECT_EQ(storage_[2], 0xEE);  // the dropped byte is not stored either
  out_.put_bits(4, 0xF);         // bookkeeping goes on
  EXPECT_EQ(out_.free, 4u);
}

// A bit input over the first `size` bytes of `memory_`; the bytes after them are 0xA5.
class BitInputTest : public ::testing::Test {
 protected:
  void open(const Bytes& data, std::size_t size) {
    memory_ = data;
    memory_.resize(std::max(data.size(), size) + 64, 0xA5);
    in_.start(std::span<const std::uint8_t>(memory_.data(), size));
  }
  Bytes memory_;
  BitInput in_;
};

TEST_F(BitInputTest, TheFirstSixteenBitsAreTheFirstTwoBytes) {
  open({0xDE, 0xAD, 0xBE, 0xEF}, 4);
  EXPECT_EQ(in_.get(16), 0xDEADu);
  EXPECT_EQ(in_.consumed(), 16u);
  EXPECT_EQ(in_.get(16), 0xBEEFu);
  EXPECT_EQ(in_.get(16), 0u);  // zero bits, not the bytes after the span
}

TEST_F(BitInputTest, GetReadsFieldsMostSignificantFirst) {
  lzhtest::BitWriter w;
  const unsigned fields[][2] = {{3, 5}, {16, 0xBEEF}, {1, 0}, {9, 511}, {0, 0}, {12, 0xABC}, {4, 9}};
  for (const auto& f : fields) w.put(f[0], f[1]);
  Bytes data = w.bytes();
  open(data, data.size());
  for (const auto& f : fields) EXPECT_EQ(in_.get(f[0]), f[1]) << "width " << f[0];
}

TEST_F(BitInputTest, NothingPastTheSpanIsReadAndZeroBitsFollowIt) {
  open({0x9C, 0x77, 0x77}, 1);
  EXPECT_EQ(in_.get(8), 0x9Cu);
  EXPECT_FALSE(in_.past_end());
  EXPECT_EQ(in_.get(16), 0u);
  EXPECT_EQ(in_.get(16), 0u);
  EXPECT_TRUE(in_.past_end());
  EXPECT_EQ(in_.consumed(), 40u);
}

TEST_F(BitInputTest, PastTheEndCountsEveryBitConsumed) {
  open({0x12, 0x34}, 2);
  in_.get(15);
  EXPECT_FALSE(in_.past_end());
  in_.get(1);
  EXPECT_FALSE(in_.past_end());  // ends in the last bit: still inside
  in_.get(1);
  EXPECT_TRUE(in_.past_end());
}

TEST_F(BitInputTest, ConsumingMoreThanSixteenBitsDropsThemAll) {
  lzhtest::BitWriter w;
  w.put(17, 0x1FFFF);
  w.put(16, 0x1234);
  Bytes data = w.bytes();
  open(data, data.size());
  in_.get(16);
  in_.get(1);
  EXPECT_EQ(in_.get(16), 0x1234u);
}

TEST_F(BitInputTest, EightByteLoadsAndByteLoadsGiveTheSameBits) {
  // Every field width against every distance from the span's end.
  Bytes data(40);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 37 + 11);
  for (unsigned width = 1; width <= 16; ++width) {
    SCOPED_TRACE(width);
    open(data, data.size());
    std::uint64_t at = 0;
    while (at + width <= 8 * data.size() + 32) {
      unsigned expected = 0;
      for (unsigned b = 0; b < width; ++b, ++at) {
        const unsigned bit = at / 8 < data.size() ? (data[at / 8] >> (7 - at % 8)) & 1 : 0;
        expected = expected << 1 | bit;
      }
      ASSERT_EQ(in_.get(width), expected) << "at bit " << at;
    }
  }
}

}  // namespace
