// Packing and unpacking -lh5- modules: the packed-module file and every header field,
// the encoder's progress, reuse of one encoder and one decoder, round trips of the codec
// inputs, and damaged packed data, which gives bad_table or at most the original size
// (fewer when the data runs out, then a CRC error), never a crash.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "optmix/lzh.hpp"
#include "optmix/module.hpp"
#include "tests/format/format_support.hpp"
#include "tools/support/codec_inputs.hpp"
#include "tools/support/image_builder.hpp"

namespace {

using formattest::Bytes;
using formattest::CollectSink;
using formattest::resummed;
using formattest::text_like;
using formattest::unpack;
using namespace optmix;

// Counts the encoder's reports.
struct CountingProgress final : lzh::EncodeProgress {
  void dictionary_slid() override { ++slides; }
  void code_overflow() override { ++overflows; }
  int slides = 0;
  int overflows = 0;
};

// Checks every header field of a packed-module file and its length.
void expect_module(const PackedModule& pm, const std::string& name, char method, const Bytes& data,
                   std::uint16_t segment, std::uint16_t offset) {
  const Bytes& m = pm.file;
  ASSERT_GE(m.size(), name.size() + 28);
  const unsigned n = static_cast<unsigned>(name.size());
  const unsigned h = n + 25;
  EXPECT_EQ(m[HDR_SIZE], h);
  EXPECT_EQ(m[HDR_SUM], formattest::header_sum_of(m));
  EXPECT_EQ(std::string(m.begin() + HDR_METHOD, m.begin() + HDR_METHOD + 5), std::string("-lh") + method + "-");
  const std::uint32_t packed = read_le(m.data() + HDR_PACKED_SIZE, 4);
  EXPECT_EQ(packed, pm.packed_size);
  EXPECT_EQ(read_le(m.data() + HDR_ORIGINAL_SIZE, 4), data.size());
  EXPECT_EQ(pm.original_size, data.size());
  EXPECT_EQ(read_le(m.data() + HDR_LOAD_OFFSET, 2), offset);
  EXPECT_EQ(read_le(m.data() + HDR_TYPE_ID, 2), segment);
  EXPECT_EQ(m[HDR_ATTRIBUTE], 0x20);
  EXPECT_EQ(m[HDR_LEVEL], 0x01);
  EXPECT_EQ(m[HDR_NAME_LENGTH], n);
  EXPECT_EQ(std::string(m.begin() + HDR_NAME, m.begin() + HDR_NAME + n), name);
  EXPECT_EQ(read_le(m.data() + 22 + n, 2), testimg::crc16(data));
  EXPECT_EQ(m[24 + n], 0x20);
  EXPECT_EQ(read_le(m.data() + 25 + n, 2), 0u);
  EXPECT_EQ(m.size(), h + packed + 3);
  EXPECT_EQ(m.back(), 0x00);
  EXPECT_EQ(pm.stored, method == '0');
  if (method == '0') {
    EXPECT_EQ(packed, data.size());
    EXPECT_EQ(Bytes(m.begin() + h + 2, m.end() - 1), data);
  } else {
    EXPECT_LT(packed, data.size());
  }
}

class PackCodecTest : public ::testing::Test {
 protected:
  PackedModule pack(const Bytes& data, const std::string& name = "in.bin", LoadAddress load = {0x7000, 0},
                    lzh::EncodeProgress* progress = nullptr) {
    PackedModule m;
    EXPECT_EQ(pack_module(encoder, data, name, load, m, progress), PackStatus::packed);
    return m;
  }
  lzh::Encoder encoder;
  lzh::Decoder decoder;
};

TEST_F(PackCodecTest, CompressibleInputBecomesALh5Module) {
  const Bytes data = text_like(40000, 1);
  CountingProgress progress;
  const PackedModule m = pack(data, "MICRO.BIN", {0x4001, 0}, &progress);
  expect_module(m, "MICRO.BIN", '5', data, 0x4001, 0);
  EXPECT_LT(ratio_permille(m.packed_size, m.original_size), 1000u);
  // 40,000 bytes: the first 8,448, then 8,192 at each slide.
  EXPECT_GE(progress.slides, 4);
  EXPECT_LE(progress.slides, 5);
  // Without a progress object the same file comes out.
  EXPECT_EQ(pack(data, "MICRO.BIN", {0x4001, 0}).file, m.file);
}

TEST_F(PackCodecTest, IncompressibleInputIsStoredUnchanged) {
  const Bytes data = testimg::pseudo_random(20000, 2);
  const PackedModule m = pack(data, "in.bin", {0x4013, 8});
  expect_module(m, "in.bin", '0', data, 0x4013, 8);
  EXPECT_EQ(ratio_permille(m.packed_size, m.original_size), 1000u);
}

TEST_F(PackCodecTest, TheStoredNameIsTheOneGiven) {
  const Bytes data = text_like(5000, 3);
  expect_module(pack(data, "My Logo.bmp"), "My Logo.bmp", '5', data, 0x7000, 0);
  const std::string longest(MAX_NAME_LENGTH, 'n');
  expect_module(pack(data, longest), longest, '5', data, 0x7000, 0);
  expect_module(pack(data, ""), "", '5', data, 0x7000, 0);
}

// One encoder packs any number of inputs, each as a fresh encoder would; one decoder
// unpacks them in any order.
TEST_F(PackCodecTest, AnEncoderAndADecoderAreReusedWithoutCarryingAnything) {
  const Bytes first = text_like(30000, 5), second = testimg::pseudo_random(100, 6), third = text_like(3000, 7);
  const PackedModule a = pack(first, "one.bin");
  const PackedModule b = pack(second, "two.bin", {0x4002, 0});
  const PackedModule c = pack(third, "three.bin", {0x4002, 0});
  expect_module(b, "two.bin", '0', second, 0x4002, 0);
  expect_module(c, "three.bin", '5', third, 0x4002, 0);
  lzh::Encoder fresh;
  PackedModule alone;
  ASSERT_EQ(pack_module(fresh, third, "three.bin", {0x4002, 0}, alone), PackStatus::packed);
  EXPECT_EQ(c.file, alone.file);
  EXPECT_EQ(unpack(decoder, c.file).bytes, third);
  EXPECT_EQ(unpack(decoder, a.file).bytes, first);
  EXPECT_EQ(unpack(decoder, c.file).bytes, third);
}

TEST_F(PackCodecTest, RoundTripsGiveBackTheInput) {
  // The codec benchmark's inputs (x86 code, text, picture, zeros, random) at the sizes
  // around the window's edges and beyond 64 KiB.
  for (const auto& input : codec_inputs::input_table())
    for (std::size_t size : {0u, 1u, 2u, 3u, 8191u, 8192u, 8193u, 70000u, 300000u}) {
      SCOPED_TRACE(testing::Message() << input.name << " " << size);
      const Bytes data = input.make(size);
      const PackedModule m = pack(data);
      EXPECT_EQ(read_le(m.file.data() + HDR_ORIGINAL_SIZE, 4), size);
      CollectSink sink;
      const UnpackResult r = unpack_module(decoder, m.file, sink);
      EXPECT_EQ(r.status, UnpackStatus::unpacked);
      EXPECT_TRUE(r.crc_ok);
      EXPECT_FALSE(r.ran_out);
      EXPECT_EQ(r.produced, size);
      EXPECT_LE(sink.largest_piece, 0x10000u);
      ASSERT_EQ(sink.bytes, data);
    }
}

TEST_F(PackCodecTest, MethodFourUsesTheSameDecoder) {
  const Bytes data = text_like(20000, 8);
  Bytes module = pack(data).file;
  ASSERT_EQ(module[HDR_METHOD_DIGIT], '5');
  module[HDR_METHOD_DIGIT] = '4';
  const formattest::Unpacked u = unpack(decoder, resummed(module));
  EXPECT_EQ(u.result.status, UnpackStatus::unpacked);
  EXPECT_TRUE(u.result.crc_ok);
  EXPECT_EQ(u.bytes, data);
}

// A sink that refuses stops -lh5- decoding too.
TEST_F(PackCodecTest, ASinkThatRefusesStopsDecoding) {
  const Bytes data = text_like(200000, 14);
  const PackedModule m = pack(data);
  CollectSink sink(1000);
  const UnpackResult r = unpack_module(decoder, m.file, sink);
  EXPECT_EQ(r.status, UnpackStatus::stopped);
  EXPECT_LE(sink.bytes.size(), 1000u);
  EXPECT_TRUE(std::equal(sink.bytes.begin(), sink.bytes.end(), data.begin()));
  // The decoder is whole again for the next module.
  EXPECT_EQ(unpack(decoder, m.file).bytes, data);
}

TEST_F(PackCodecTest, DamagedPackedDataGivesBadTableOrAtMostTheOriginalSize) {
  const Bytes data = text_like(30000, 9);
  const Bytes module = pack(data).file;
  const std::size_t data_at = module[HDR_SIZE] + 2;
  const std::size_t packed = module.size() - data_at - 1;
  ASSERT_EQ(module[HDR_METHOD_DIGIT], '5');
  int bad_tables = 0, crc_errors = 0, short_outputs = 0;
  for (std::uint32_t seed = 1; seed <= 60; ++seed) {
    SCOPED_TRACE(seed);
    Bytes damaged = module;
    const Bytes noise = testimg::pseudo_random(8, seed);
    const int flips = 1 + noise[0] % 4;
    for (int k = 0; k < flips; ++k) {
      // Early bytes hold the code tables: damage them more often.
      const std::size_t span = (seed % 2) ? std::min<std::size_t>(packed, 40) : packed;
      const std::size_t at = data_at + ((noise[1 + k] << 8 | noise[5 + k % 3]) % span);
      damaged[at] ^= static_cast<std::uint8_t>(1u << (noise[2 + k] % 8));
    }
    const formattest::Unpacked u = unpack(decoder, damaged);
    EXPECT_LE(u.bytes.size(), data.size());
    EXPECT_EQ(u.result.produced, u.bytes.size());
    if (u.result.status == UnpackStatus::bad_table) {
      ++bad_tables;
      continue;
    }
    ASSERT_EQ(u.result.status, UnpackStatus::unpacked);
    // Fewer bytes when the damaged stream needs bits past its packed data, and that is
    // reported like a CRC mismatch.
    if (u.bytes.size() < data.size()) {
      ++short_outputs;
      EXPECT_TRUE(u.result.ran_out);
    }
    EXPECT_EQ(u.result.crc_ok, u.bytes == data);
    if (u.bytes != data) ++crc_errors;
  }
  // The sweep reaches every outcome.
  EXPECT_GT(bad_tables, 0);
  EXPECT_GT(crc_errors, 0);
  EXPECT_GT(short_outputs, 0);
  // And the decoder that saw all that unpacks the sound module.
  EXPECT_EQ(unpack(decoder, module).bytes, data);
}

// Packed data cut short: the stream runs out, whether the packed-size field says so or
// still claims the whole data (the bits past the module read as zeros).  The bytes
// decoded before the first item that needs bits past the data are a prefix of the
// original, the rest never comes, and the CRC does not match; or the tables are
// damaged.
TEST_F(PackCodecTest, PackedDataCutShortGivesAPrefixOrBadTable) {
  const Bytes data = text_like(30000, 10);
  const Bytes module = pack(data).file;
  const std::size_t data_at = module[HDR_SIZE] + 2;
  const std::size_t whole = module.size() - data_at - 1;
  for (std::size_t keep : {std::size_t{0}, std::size_t{5}, whole / 2, whole - 1}) {
    SCOPED_TRACE(keep);
    const Bytes kept(module.begin(), module.begin() + static_cast<std::ptrdiff_t>(data_at + keep));
    Bytes field_cut = kept;
    write_le(field_cut.data() + HDR_PACKED_SIZE, 4, static_cast<std::uint32_t>(keep));
    field_cut = resummed(field_cut);
    field_cut.push_back(0x00);  // the end byte follows the packed data
    const formattest::Unpacked cut = unpack(decoder, field_cut);
    const formattest::Unpacked claimed = unpack(decoder, kept);
    // What lies past the packed data is never read.
    EXPECT_EQ(cut.result.status, claimed.result.status);
    EXPECT_EQ(cut.bytes, claimed.bytes);
    if (cut.result.status == UnpackStatus::bad_table) {
      EXPECT_LE(keep, 5u) << "a sound stream cut short gave bad_table";
      continue;
    }
    ASSERT_EQ(cut.result.status, UnpackStatus::unpacked);
    EXPECT_TRUE(cut.result.ran_out);
    EXPECT_FALSE(cut.result.crc_ok);
    EXPECT_LT(cut.bytes.size(), data.size());
    EXPECT_TRUE(std::equal(cut.bytes.begin(), cut.bytes.end(), data.begin()));
    if (keep == whole / 2) {
      EXPECT_GT(cut.bytes.size(), data.size() / 4);
    }
  }
}

// The decoder's window starts as zeros for every stream: a match reaching before the
// stream's start gives zeros, never bytes of the module unpacked before it.
TEST_F(PackCodecTest, DataReachingBeforeTheStreamReadsZerosNotAnEarlierModule) {
  // One block, single forms: every item is a match of 3 at distance code 8191, which
  // from the stream's first byte reaches before it.
  const Bytes packed = {
      0x00, 0x01,        // 16 bits: one item
      0x00, 0x00, 0x10,  // 5 + 5 bits 0: single pre-code; 9 bits 0, 9 bits 256: single litlen
      0x00, 0xDF, 0xFF,  // 4 bits 0, 4 bits 13: single distance; 12 extra bits: code 8191
  };
  const Bytes earlier = text_like(8192, 15);
  ASSERT_EQ(unpack(decoder, pack(earlier).file).bytes, earlier);
  ASSERT_EQ(unpack(decoder, testimg::stored_module("EARLIER.BIN", 0x4013, Bytes(8192, 0xAB))).bytes, Bytes(8192, 0xAB));
  const formattest::Unpacked u = unpack(decoder, testimg::module_file("DAMAGED.BIN", 0x4013, packed, 3, 0, '5'));
  EXPECT_EQ(u.result.status, UnpackStatus::unpacked);
  EXPECT_EQ(u.bytes, Bytes(3, 0x00));
}

// 40 bytes of packed data under an original size of 0xFFFFFFFF: the 2,068 bytes they
// make, then nothing (zero bits past the data would make 65,536 zero bytes a block).
TEST_F(PackCodecTest, PackedDataThatRunsOutStopsLongBeforeTheClaimedSize) {
  const formattest::Unpacked u = unpack(decoder, testimg::runaway_module(0x4013));
  EXPECT_EQ(u.result.status, UnpackStatus::unpacked);
  EXPECT_TRUE(u.result.ran_out);
  EXPECT_FALSE(u.result.crc_ok);
  EXPECT_EQ(u.result.header.stored_name, "BOMB.BIN");
  EXPECT_EQ(u.result.header.original_size, 0xFFFFFFFFu);
  EXPECT_EQ(u.bytes, testimg::runaway_output());
  EXPECT_EQ(u.result.produced, testimg::runaway_output().size());
}

}  // namespace
