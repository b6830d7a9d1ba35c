// The compressor as a whole: exact streams for known inputs, the matches the finder
// chooses, progress reports, the Encoder object's reuse, and round trips over generated
// inputs of every edge size.
#include <gtest/gtest.h>

#include <thread>

#include "optmix/lzh.hpp"
#include "tests/lzh/lzh_test_support.hpp"
#include "tools/support/codec_inputs.hpp"

namespace {

using lzhtest::Bytes;
using lzhtest::Items;

using EncoderTest = ::testing::Test;

TEST_F(EncoderTest, ThreeHundredEqualBytesGiveTheKnownTwelveBytes) {
  lzhtest::Compressed c = lzhtest::compress(Bytes(300, 0x61));
  EXPECT_EQ(c.packed, (Bytes{0x00, 0x03, 0x28, 0x04, 0x4B, 0xFC, 0x26, 0xE5, 0x94, 0x60, 0x60, 0x16}));
  EXPECT_FALSE(c.incompressible);
  EXPECT_EQ(c.taken_in, 300u);
  // A literal, a match of 256 at distance 1, a match of 43 at distance 1.
  EXPECT_EQ(c.items, (Items{{0x61, 0}, {509, 0}, {296, 0}}));
}

TEST_F(EncoderTest, OnlyAStrictlyLongerMatchAtTheNextPositionDefersTheMatch) {
  const struct {
    const char* text;
    Items items;
  } cases[] = {
      // At 9 "abcdx" gives 4 (from 0); at 10 "bcdx" gives 4 too (from 5), not longer:
      // the match at 9 is sent.
      {"abcdYbcdxabcdx", {{'a', 0}, {'b', 0}, {'c', 0}, {'d', 0}, {'Y', 0}, {256, 3}, {'x', 0}, {257, 8}, {'x', 0}}},
      // At 10 "abcdxy" gives 4 (from 0); at 11 "bcdxy" gives 5 (from 5), longer: the
      // byte at 10 goes out as a literal and the match at 11 follows.
      {"abcdYbcdxyabcdxy",
       {{'a', 0}, {'b', 0}, {'c', 0}, {'d', 0}, {'Y', 0}, {256, 3}, {'x', 0}, {'y', 0}, {'a', 0}, {258, 5}}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.text);
    const std::string s = tc.text;
    EXPECT_EQ(lzhtest::compress(Bytes(s.begin(), s.end())).items, tc.items);
  }
}

TEST_F(EncoderTest, ShortInputsGiveTheirItems) {
  struct Case {
    const char* name;
    Bytes input;
    Items items;
    bool incompressible;  // the items still reach the block buffer
  };
  const Case cases[] = {
      {"an empty source is incompressible", {}, {}, true},
      {"one byte is one literal", {0x42}, {{0x42, 0}}, true},
      {"abcabcabc is three literals and one match",
       {'a', 'b', 'c', 'a', 'b', 'c', 'a', 'b', 'c'},
       {{'a', 0}, {'b', 0}, {'c', 0}, {259, 2}},
       true},
      // 10 equal bytes: a literal and a match of 9, never longer.
      {"matches are clipped to the data left", Bytes(10, 0), {{0, 0}, {256 + 9 - 3, 0}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const lzhtest::Compressed compressed = lzhtest::compress(c.input);
    EXPECT_EQ(compressed.items, c.items);
    EXPECT_EQ(compressed.incompressible, c.incompressible);
    EXPECT_EQ(compressed.taken_in, c.input.size());
    if (c.input.empty()) {
      EXPECT_TRUE(compressed.packed.empty());
    } else if (!c.incompressible) {
      EXPECT_EQ(lzhtest::decompress(compressed.packed, c.input.size()).out, c.input);
    }
  }
}

TEST_F(EncoderTest, RandomDataIsIncompressible) {
  lzhtest::Compressed c = lzhtest::compress(codec_inputs::random_bytes(100000));
  EXPECT_TRUE(c.incompressible);
  EXPECT_LE(c.packed.size(), c.taken_in);
}

TEST_F(EncoderTest, TheEncoderStopsOnceTheOutputCatchesUpWithTheInput) {
  // Expanding blocks: the output overtakes the input read so far after a few blocks,
  // long before the end of the source.
  Bytes input = codec_inputs::random_bytes(2000000);
  lzhtest::Compressed c = lzhtest::compress(input);
  EXPECT_TRUE(c.incompressible);
  EXPECT_LT(c.taken_in, input.size());
  EXPECT_EQ(c.packed.size(), c.taken_in);
}

// The stream of `input` when the output may grow without limit.
Bytes unlimited_stream(const Bytes& input) {
  optmix::lzh::Encoder encoder;
  Bytes out;
  EXPECT_EQ(encoder.encode(input, out, nullptr, false), optmix::lzh::EncodeStatus::packed);
  return out;
}

TEST_F(EncoderTest, AStreamThatCatchesUpWithTheInputHoldsTheFirstBytesOfTheWholeStream) {
  // Random data grows when packed; wherever the output reaches the input's size (any
  // offset within the writer's four-byte steps), exactly the bytes before that point
  // are in the stream.
  for (std::size_t size : {500u, 501u, 502u, 503u, 504u, 9000u, 40000u, 40001u, 40002u, 40003u}) {
    SCOPED_TRACE(size);
    const Bytes input = codec_inputs::random_bytes(size, static_cast<std::uint32_t>(size));
    const lzhtest::Compressed stopped = lzhtest::compress(input);
    ASSERT_TRUE(stopped.incompressible);
    EXPECT_EQ(stopped.packed.size(), stopped.taken_in);
    const Bytes whole = unlimited_stream(input);
    ASSERT_GT(whole.size(), stopped.packed.size());
    EXPECT_TRUE(std::equal(stopped.packed.begin(), stopped.packed.end(), whole.begin()));
  }
}

TEST_F(EncoderTest, ProgressCountsTheSlidesOfTheWindow) {
  // As many slides as the tool has always shown progress dots; an encode with no
  // progress object reports nothing and packs the same.
  const struct {
    std::size_t size;
    unsigned slides;
  } cases[] = {{8191, 0}, {8192, 1}, {20000, 2}, {3 * 8192 + 5, 3}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.size);
    const Bytes input = codec_inputs::text(tc.size);
    lzhtest::ProgressCount progress;
    const lzhtest::Compressed reported = lzhtest::compress(input, &progress);
    EXPECT_EQ(progress.slides, tc.slides);
    EXPECT_EQ(progress.overflows, 0u);
    EXPECT_EQ(lzhtest::compress(input).packed, reported.packed);
  }
}

TEST_F(EncoderTest, TheWholeInputIsTakenIn) {
  Bytes input = codec_inputs::text(50000);
  lzhtest::Compressed c = lzhtest::compress(input);
  EXPECT_FALSE(c.incompressible);
  EXPECT_EQ(c.taken_in, input.size());
  EXPECT_LT(c.packed.size(), input.size());
}

TEST_F(EncoderTest, AReusedEncoderGivesTheStreamsOfAFreshOne) {
  // Whatever an earlier stream left in the dictionary, the tables or the buffer, the next
  // stream is packed as by a new object: inputs shorter and longer than the last.
  const Bytes inputs[] = {codec_inputs::synthetic_x86(40000),
                          codec_inputs::random_bytes(30000),
                          codec_inputs::text(300),
                          codec_inputs::synthetic_x86(40000),
                          {},
                          codec_inputs::picture(9000),
                          Bytes(20, 0x61)};
  optmix::lzh::Encoder reused;
  for (std::size_t i = 0; i < std::size(inputs); ++i) {
    SCOPED_TRACE(i);
    Bytes again = {1, 2, 3};  // replaced, whatever it held
    const optmix::lzh::EncodeStatus status = reused.encode(inputs[i], again);
    const lzhtest::Compressed fresh = lzhtest::compress(inputs[i]);
    EXPECT_EQ(status == optmix::lzh::EncodeStatus::incompressible, fresh.incompressible);
    EXPECT_EQ(again, fresh.packed);
  }
  // A moved encoder goes on with the same arrays; a moved-from one starts afresh.
  optmix::lzh::Encoder moved = std::move(reused);
  Bytes out;
  EXPECT_EQ(moved.encode(inputs[0], out), optmix::lzh::EncodeStatus::packed);
  EXPECT_EQ(out, lzhtest::compress(inputs[0]).packed);
  EXPECT_EQ(reused.encode(inputs[0], out), optmix::lzh::EncodeStatus::packed);  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(out, lzhtest::compress(inputs[0]).packed);
}

// Round trips: every generated input at the edge sizes and at the benchmark's sizes
// decodes to itself.  Inputs that do not shrink are checked up to the point where the
// encoder stopped.
struct RoundTrip {
  const char* input;
  std::size_t size;
};
void PrintTo(const RoundTrip& rt, std::ostream* os) { *os << rt.input << " of " << rt.size << " bytes"; }

using RoundTripTest = ::testing::TestWithParam<RoundTrip>;

TEST_P(RoundTripTest, DecodesToTheInput) {
  const RoundTrip& rt = GetParam();
  Bytes input;
  for (const auto& named : codec_inputs::input_table())
    if (std::string(named.name) == rt.input) input = named.make(rt.size);
  ASSERT_EQ(input.size(), rt.size);
  lzhtest::Compressed c = lzhtest::compress(input);
  if (c.incompressible) {
    EXPECT_LE(c.packed.size(), c.taken_in);
    EXPECT_TRUE(std::string(rt.input) == "random" || rt.size < 64) << "should have shrunk";
    return;
  }
  EXPECT_EQ(c.taken_in, input.size());
  EXPECT_LE(c.packed.size(), input.size());
  lzhtest::Decompressed d = lzhtest::decompress(c.packed, input.size());
  EXPECT_EQ(d.status, optmix::lzh::DecodeStatus::complete);
  EXPECT_TRUE(d.out == input);
  EXPECT_LE(d.bytes_read, c.packed.size());
}

std::vector<RoundTrip> round_trips() {
  std::vector<RoundTrip> cases;
  const std::size_t sizes[] = {0, 1, 2, 3, 8191, 8192, 8193, 16384 + 256, 16384 + 257, 65536, 1 << 20};
  for (const auto& named : codec_inputs::input_table())
    for (std::size_t size : sizes) cases.push_back({named.name, size});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Inputs, RoundTripTest, ::testing::ValuesIn(round_trips()),
                         [](const ::testing::TestParamInfo<RoundTrip>& info) {
                           return std::string(info.param.input) + "_" + std::to_string(info.param.size);
                         });

// Inputs shaped to stress the finder: long runs, 256-byte leaf replacements, periodic
// data with periods around the dictionary size, and mixtures.
std::vector<Bytes> stressed_inputs() {
  codec_inputs::Random rng(77);
  std::vector<Bytes> inputs;
  {
    Bytes b;  // runs of every length with short periods
    while (b.size() < 200000) {
      unsigned period = 1 + rng.below(6), run = rng.below(700);
      Bytes unit(period);
      for (auto& u : unit) u = static_cast<std::uint8_t>(rng.below(4));
      for (unsigned i = 0; i < run; ++i) b.push_back(unit[i % period]);
    }
    inputs.push_back(b);
  }
  for (std::size_t period : {8191u, 4096u, 300u}) {
    Bytes unit = codec_inputs::random_bytes(period, static_cast<std::uint32_t>(period));
    Bytes b;
    while (b.size() < 70000) b.insert(b.end(), unit.begin(), unit.end());
    inputs.push_back(b);
  }
  {
    Bytes b;  // pieces copied from anywhere earlier, some with mutations
    b = codec_inputs::random_bytes(2000, 5);
    while (b.size() < 300000) {
      std::size_t from = rng.below(static_cast<unsigned>(b.size()));
      std::size_t len = 1 + rng.below(400);
      for (std::size_t i = 0; i < len && from + i < b.size(); ++i) b.push_back(b[from + i]);
      if (rng.below(3) == 0) b.push_back(static_cast<std::uint8_t>(rng.next()));
    }
    inputs.push_back(b);
  }
  return inputs;
}

TEST_F(EncoderTest, StressedInputsRoundTrip) {
  const std::vector<Bytes> inputs = stressed_inputs();
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    SCOPED_TRACE(i);
    lzhtest::Compressed c = lzhtest::compress(inputs[i]);
    ASSERT_FALSE(c.incompressible);
    EXPECT_TRUE(lzhtest::decompress(c.packed, inputs[i].size()).out == inputs[i]);
  }
}

// 64-bit FNV-1a of a stream.
std::uint64_t fingerprint(const Bytes& bytes) {
  std::uint64_t h = 0xCBF29CE484222325ull;
  for (std::uint8_t b : bytes) h = (h ^ b) * 0x100000001B3ull;
  return h;
}

// The exact streams of inputs of every kind: sizes and fingerprints of the packed bytes,
// so that any change in a chosen match or in a code shows.  The inputs do not depend on
// the machine (generated x86-like code, not the C library's).
TEST_F(EncoderTest, StreamsOfKnownInputsAreBitExact) {
  struct Case {
    const char* name;
    Bytes input;
    std::uint32_t packed_size;
    std::uint64_t fingerprint;
  };
  const std::vector<Bytes> stressed = stressed_inputs();
  const Case cases[] = {
      {"x86-like code", codec_inputs::synthetic_x86(1 << 19), 240519, 0x3B595BA68AD486BAull},
      {"text", codec_inputs::text(300000), 93441, 0xD66787A3C698BD34ull},
      {"picture", codec_inputs::picture(400000), 84998, 0xC1CD319F18B507E3ull},
      {"zeros", codec_inputs::zeros(100000), 60, 0xAC7E86DCBBAFEA9Dull},
      {"short-period runs", stressed[0], 2514, 0xA0EB1B71766C55E7ull},
      {"period 8191", stressed[1], 8867, 0x709AEB6022AD3E5Dull},
      {"period 4096", stressed[2], 4729, 0xDA0739D5D793F08Cull},
      {"period 300", stressed[3], 706, 0xC4BF35544551D7F2ull},
      {"copies with mutations", stressed[4], 30951, 0xBB11407D94DFBE5Eull},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    const lzhtest::Compressed c = lzhtest::compress(tc.input);
    ASSERT_FALSE(c.incompressible);
    EXPECT_EQ(c.packed.size(), tc.packed_size);
    EXPECT_EQ(fingerprint(c.packed), tc.fingerprint) << std::hex << fingerprint(c.packed);
  }
}

// Two threads, each with its own Encoder and Decoder, pack and unpack different inputs at
// the same time; every stream and every output equals that of a run on one thread.
TEST_F(EncoderTest, TwoThreadsWithTheirOwnObjectsGetTheResultsOfOne) {
  const Bytes inputs[2][3] = {
      {codec_inputs::synthetic_x86(200000), codec_inputs::text(70000), codec_inputs::random_bytes(20000)},
      {codec_inputs::picture(150000), codec_inputs::zeros(100000), codec_inputs::text(9000)},
  };
  struct Result {
    Bytes packed[3];
    Bytes out[3];
  };
  auto work = [&inputs](int t, Result& result) {
    optmix::lzh::Encoder encoder;
    optmix::lzh::Decoder decoder;
    for (int round = 0; round < 2; ++round) {
      for (int i = 0; i < 3; ++i) {
        encoder.encode(inputs[t][i], result.packed[i]);
        decoder.decode(result.packed[i], inputs[t][i].size(), result.out[i]);
      }
    }
  };
  Result alone[2], together[2];
  work(0, alone[0]);
  work(1, alone[1]);
  std::thread first(work, 0, std::ref(together[0]));
  std::thread second(work, 1, std::ref(together[1]));
  first.join();
  second.join();
  for (int t = 0; t < 2; ++t) {
    for (int i = 0; i < 3; ++i) {
      SCOPED_TRACE(testing::Message() << "thread " << t << ", input " << i);
      EXPECT_EQ(together[t].packed[i], alone[t].packed[i]);
      EXPECT_EQ(together[t].out[i], alone[t].out[i]);
      if (lzhtest::compress(inputs[t][i]).incompressible) continue;
      EXPECT_EQ(together[t].out[i], inputs[t][i]);
    }
  }
}

}  // namespace
