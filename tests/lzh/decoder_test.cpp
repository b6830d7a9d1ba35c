// The decoder: known streams, hand-built blocks one field per line, every "Bad table"
// condition, packed data that runs out, damaged streams that must give the requested
// count or fewer bytes (never more), and seeded corruption of valid streams.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <initializer_list>
#include <ostream>
#include <string>
#include <vector>

#include "image/format/module.hpp"
#include "lzh/decoder_internal.hpp"
#include "tests/lzh/lzh_test_support.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/skip.hpp"
#include "tools/support/codec_inputs.hpp"

namespace {

using lzhtest::BitWriter;
using lzhtest::Bytes;

// The single form of each code: a count of 0, then the one symbol every item takes.
void single_form_precode(BitWriter& w, unsigned symbol) {
  w.put(5, 0);
  w.put(5, symbol);
}
void single_form_litlen(BitWriter& w, unsigned symbol) {
  w.put(9, 0);
  w.put(9, symbol);
}
void single_form_distance(BitWriter& w, unsigned symbol) {
  w.put(4, 0);
  w.put(4, symbol);
}

// A block whose literal/length and distance codes both use the single form (its
// pre-code too, with symbol 0, as it is then never used).
void single_form_block(BitWriter& w, unsigned items, unsigned litlen_symbol, unsigned dist_symbol) {
  w.put(16, items);  // block size
  single_form_precode(w, 0);
  single_form_litlen(w, litlen_symbol);
  single_form_distance(w, dist_symbol);
}

class DecoderTest : public ::testing::Test {
 protected:
  void SetUp() override { lzhtest::reset_everything(); }
};

TEST_F(DecoderTest, TheTwelveKnownBytesGiveThreeHundredEqualBytes) {
  const Bytes packed = {0x00, 0x03, 0x28, 0x04, 0x4B, 0xFC, 0x26, 0xE5, 0x94, 0x60, 0x60, 0x16};
  lzhtest::Decompressed d = lzhtest::decompress(packed, 300);
  EXPECT_EQ(d.out, Bytes(300, 0x61));
  EXPECT_EQ(d.bytes_read, 12);
}

TEST_F(DecoderTest, AMatchCrossingTheChunkBoundaryIsFinishedByTheNextCall) {
  Bytes input = codec_inputs::random_bytes(8000, 11);
  const Bytes repeat(input.begin() + 1000, input.begin() + 1300);
  input.insert(input.end(), repeat.begin(), repeat.end());  // 8,300 bytes
  lzhtest::Compressed c = lzhtest::compress(input);
  ASSERT_FALSE(c.incompressible);

  std::FILE* archive = lzhtest::file_with(c.packed);
  streams.archive_stream = archive;
  codec.packed_size = c.packed_size;
  start_decode();
  Bytes ring(DICT_SIZE);
  decode_chunk(8192, ring.data());
  EXPECT_TRUE(std::equal(ring.begin(), ring.end(), input.begin()));
  EXPECT_EQ(decoder.dec_copy_left, 8000 + 256 - 8192);  // the first 256-byte match is cut
  decode_chunk(108, ring.data());
  EXPECT_TRUE(std::equal(ring.begin(), ring.begin() + 108, input.begin() + 8192));
  std::fclose(archive);
  streams.archive_stream = nullptr;
}

TEST_F(DecoderTest, ABlockSizeOfZeroHolds65536Items) {
  BitWriter w;
  single_form_block(w, 0, 'z', 0);  // 0 = 65,536 items of 'z', no bits each
  single_form_block(w, 5, 'y', 0);
  lzhtest::Decompressed d = lzhtest::decompress(w.bytes(), 65536 + 5);
  Bytes expected(65536, 'z');
  expected.insert(expected.end(), 5, 'y');
  EXPECT_TRUE(d.out == expected);
}

TEST_F(DecoderTest, SingleFormCodesCostOnlyTheDistanceExtraBits) {
  BitWriter w;
  for (char ch : {'a', 'b', 'c', 'd'}) single_form_block(w, 1, static_cast<unsigned>(ch), 0);
  single_form_block(w, 2, 257, 2);  // matches of 4; distance symbol 2: one extra bit each
  w.put(1, 1);                      // distance code 3: distance 4
  w.put(1, 0);                      // distance code 2: distance 3
  lzhtest::Decompressed d = lzhtest::decompress(w.bytes(), 12);
  const std::string expected = "abcdabcdbcdb";
  EXPECT_EQ(std::string(d.out.begin(), d.out.end()), expected);
}

TEST_F(DecoderTest, DistanceCode8191CopiesFrom8192BytesBack) {
  BitWriter w;
  auto byte_at = [](unsigned k) { return (k * 7 + k / 256) & 0xFF; };
  for (unsigned k = 0; k < 8192; ++k) single_form_block(w, 1, byte_at(k), 0);
  single_form_block(w, 2, 256, 13);  // matches of 3; distance symbol 13
  w.put(12, 4095);                   // 4096 + 4095 = distance code 8191
  w.put(12, 4095);
  lzhtest::Decompressed d = lzhtest::decompress(w.bytes(), 8192 + 6);
  ASSERT_EQ(d.out.size(), 8198u);
  for (unsigned k = 0; k < 8192; ++k) ASSERT_EQ(d.out[k], byte_at(k)) << k;
  for (unsigned k = 0; k < 6; ++k) EXPECT_EQ(d.out[8192 + k], byte_at(k)) << k;
}

TEST_F(DecoderTest, LengthCountsAboveTheAlphabetAreReadButNotStored) {
  BitWriter w;
  w.put(16, 4);  // block size
  // Pre-code: 22 lengths, three past the alphabet of 19.
  w.put(5, 22);
  w.put(3, 0);       // 0
  w.put(3, 0);       // 1
  w.put(3, 1);       // 2: length 1 (runs of 20+ zeros)
  w.put(2, 0);       // skip field: no zeros skipped
  w.put(3, 1);       // 3: length 1 (literal/length 1)
  for (int i = 4; i < 19; ++i) w.put(3, 0);
  w.put(3, 5);       // 19: past the alphabet
  w.put(4, 0b1110);  // 20: length 7, past the alphabet
  w.put(3, 2);       // 21: past the alphabet
  // Literal/length lengths: 511 entries, the last past the alphabet; 'A' and 'B' 1.
  w.put(9, 511);
  w.put(1, 0);       // pre symbol 2: a run of ...
  w.put(9, 45);      // ... 65 zeros
  w.put(1, 1);       // pre symbol 3: 'A' has length 1
  w.put(1, 1);       // 'B' has length 1
  w.put(1, 0);       // a run of ...
  w.put(9, 500);     // ... 520 zeros, past entry 509
  // Distance code: 15 lengths, one past the alphabet; symbols 0 and 2 of length 1.
  w.put(4, 15);
  w.put(3, 1);       // 0
  w.put(3, 0);       // 1
  w.put(3, 1);       // 2
  for (int i = 3; i < 14; ++i) w.put(3, 0);
  w.put(3, 3);       // 14: past the alphabet
  // Items: A B B A.
  w.put(1, 0);
  w.put(1, 1);
  w.put(1, 1);
  w.put(1, 0);
  // Next block: two matches of 5.
  w.put(16, 2);
  w.put(5, 0);
  w.put(5, 0);
  w.put(9, 0);
  w.put(9, 258);     // single form: matches of 5 only
  w.put(4, 0);
  w.put(4, 2);       // single form: distance symbol 2, one extra bit
  w.put(1, 1);       // distance code 3: distance 4
  w.put(1, 0);       // distance code 2: distance 3
  lzhtest::Decompressed d = lzhtest::decompress(w.bytes(), 14);
  const std::string expected = "ABBA" "ABBAA" "BAABA";
  EXPECT_EQ(std::string(d.out.begin(), d.out.end()), expected);
}

TEST_F(DecoderTest, AllZeroLengthSetsAreAcceptedWithoutAMessage) {
  BitWriter w;
  w.put(16, 4);
  w.put(5, 1);  // pre-code: one length ...
  w.put(3, 0);  // ... of 0
  w.put(9, 3);  // three literal/length lengths through the untouched pre-code table
  w.put(4, 1);  // distance code: one length ...
  w.put(3, 0);  // ... of 0
  lzhtest::Decompressed d = lzhtest::decompress(w.bytes(), 4);
  EXPECT_EQ(d.out.size(), 4u);
}

// A block whose literal/length code gives 'A' and 'B' one bit each (A = 0, B = 1) and
// whose distance code is single: a header of exactly 64 bits, then one bit per item.
void one_bit_literals_block(BitWriter& w, unsigned items) {
  w.put(16, items);  // block size
  w.put(5, 4);       // pre-code: four lengths ...
  w.put(3, 0);       // 0
  w.put(3, 0);       // 1
  w.put(3, 1);       // 2: length 1 (pre symbol 2: a run of 20 + 9 bits zeros)
  w.put(2, 0);       // no zeros skipped after entry 2
  w.put(3, 1);       // 3: length 1 (pre symbol 3: literal/length length 1)
  w.put(9, 67);      // literal/length lengths: 67 entries ...
  w.put(1, 0);       // pre symbol 2: a run of ...
  w.put(9, 45);      // ... 65 zeros (entries 0 .. 64)
  w.put(1, 1);       // 'A' (65): length 1
  w.put(1, 1);       // 'B' (66): length 1
  w.put(4, 0);       // distance count 0: single form ...
  w.put(4, 0);       // ... symbol 0
}

// Packed data that runs out: decoding stops at the first literal or match that needs
// bits past the packed data (its block header and distance bits counted); the items
// before it come out, that one does not, and later calls give nothing.  A stream whose
// last item ends in its last bit is whole.
TEST_F(DecoderTest, PackedDataThatRunsOutEndsBeforeTheItemThatNeedsIt) {
  struct Case {
    std::string name;
    Bytes packed;
    std::size_t original_size;
    std::string out;
    bool ran_out;
  };
  std::vector<Case> cases;
  {
    BitWriter w;
    one_bit_literals_block(w, 8);
    for (char ch : std::string("ABBABAAB")) w.put(1, ch == 'B');
    ASSERT_EQ(w.bit_count(), 72u);  // the last item ends in the last bit of byte 9
    cases.push_back({"sound stream ending in its last bit", w.bytes(), 8, "ABBABAAB", false});
  }
  {
    BitWriter w;
    one_bit_literals_block(w, 9);    // nine items, eight bits to give them
    for (char ch : std::string("BBABBBAB")) w.put(1, ch == 'B');
    ASSERT_EQ(w.bit_count(), 72u);   // the ninth item's bit would be a zero past the data
    cases.push_back({"literal code past the data", w.bytes(), 9, "BBABBBAB", true});
  }
  {
    BitWriter w;
    single_form_block(w, 4, 'q', 0);  // "qqqq"
    single_form_block(w, 9, 256, 2);  // nine matches of 3, one distance bit each
    for (int k = 0; k < 8; ++k) w.put(1, k & 1);  // distances 3 and 4
    ASSERT_EQ(w.bit_count(), 112u);   // the ninth match's distance bit lies past the data
    cases.push_back({"distance bits past the data", w.bytes(), 100, std::string(4 + 8 * 3, 'q'), true});
  }
  {
    BitWriter w;
    single_form_block(w, 1, 'x', 0);  // 52 bits; the next block header runs past the data
    ASSERT_EQ(w.bytes().size(), 7u);  // and would read zero bits: 65,536 items of byte 0
    cases.push_back({"block header past the data", w.bytes(), 0xFFFFFF, "x", true});
  }
  cases.push_back({"no packed data at all", {}, 5000, "", true});
  {
    // Runs out in a later chunk: 16,000 bytes, then a header past the data.
    BitWriter w;
    single_form_block(w, 16000, 'z', 0);
    cases.push_back({"later chunk", w.bytes(), 20000, std::string(16000, 'z'), true});
  }
  for (unsigned after : {1u, 5u, 8u, 23u, 40u, 64u}) {
    // Runs out a few items after the first chunk: zeros past the data may have been
    // fetched before that chunk ended, and the next chunk must still check every item.
    BitWriter w;
    one_bit_literals_block(w, 8192 + after + 30);
    std::string out;
    for (unsigned k = 0; k < 8192 + after; ++k) {
      const bool b = (k * 7 / 3) % 2;
      w.put(1, b);
      out += b ? 'B' : 'A';
    }
    while (w.bit_count() % 8) w.put(1, 0), out += 'A';  // padding bits are data too
    cases.push_back({"runs out " + std::to_string(after) + " items after the first chunk", w.bytes(),
                     8192 + after + 30, out, true});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lzhtest::reset_everything();
    const lzhtest::Decompressed d = lzhtest::decompress(c.packed, c.original_size);
    EXPECT_EQ(std::string(d.out.begin(), d.out.end()), c.out);
    EXPECT_EQ(d.ran_out, c.ran_out);
    EXPECT_EQ(d.bytes_read, static_cast<long>(c.packed.size()));
  }
}

// A real stream cut short at every place near its end and at places throughout: the
// output is exactly the items that end within the cut (their block headers counted),
// however the cut falls against the decoder's 8-byte loads, its top-ups before codes
// and its chunks.  Where each item ends is taken from decoding the whole stream symbol
// by symbol.
TEST_F(DecoderTest, AStreamCutAnywhereGivesTheItemsThatEndBeforeTheCut) {
  const Bytes input = codec_inputs::synthetic_x86(30000);
  const lzhtest::Compressed c = lzhtest::compress(input);
  ASSERT_FALSE(c.incompressible);
  const std::size_t packed = c.packed.size();

  // (bits consumed after the first 16, output bytes) at the end of every item, and the
  // bits where block headers begin and the item after them ends.
  std::vector<std::pair<std::size_t, std::size_t>> ends;
  std::vector<std::pair<std::size_t, std::size_t>> headers;
  // Zero bytes stand for the zero bits after the data, so that the bytes fetched can be
  // counted from packed_size to the end.
  Bytes padded = c.packed;
  padded.insert(padded.end(), 16, 0);
  lzhtest::reset_everything();
  std::FILE* archive = lzhtest::file_with(padded);
  streams.archive_stream = archive;
  codec.packed_size = static_cast<std::uint32_t>(padded.size());
  start_decode();
  auto consumed = [&padded]() { return 8 * (padded.size() - codec.packed_size) - 16 - bit_io.in_left; };
  for (std::size_t produced = 0; produced < input.size();) {
    const bool header = decoder.dec_block_left == 0;
    const std::size_t start = consumed();
    const unsigned symbol = decode_litlen();
    if (symbol >= 256) decode_distance();
    produced += symbol < 256 ? 1 : symbol - 253;
    ends.push_back({consumed(), produced < input.size() ? produced : input.size()});
    if (header) headers.push_back({start, consumed()});
  }
  std::fclose(archive);
  streams.archive_stream = nullptr;
  ASSERT_GT(headers.size(), 1u);

  // A cut inside a block header may leave a header that is not a code ("Bad table"),
  // which ends the run: such cuts are left out.
  std::vector<std::size_t> cuts;
  for (std::size_t cut = 0; cut < packed; cut += cut + 80 < packed ? 37 : 1) {
    bool in_header = false;
    for (const auto& [from, to] : headers) in_header = in_header || (8 * cut > from && 8 * cut < to);
    if (!in_header) cuts.push_back(cut);
  }
  ASSERT_GT(cuts.size(), 150u);
  for (std::size_t cut : cuts) {
    SCOPED_TRACE(cut);
    std::size_t expected = 0;
    for (const auto& [end_bit, produced] : ends)
      if (end_bit <= 8 * cut) expected = produced;
    lzhtest::reset_everything();
    const lzhtest::Decompressed d = lzhtest::decompress(c.packed, input.size(), static_cast<long>(cut));
    ASSERT_TRUE(d.ran_out);
    ASSERT_EQ(d.out.size(), expected);
    ASSERT_TRUE(std::equal(d.out.begin(), d.out.end(), input.begin()));
    ASSERT_EQ(d.bytes_read, static_cast<long>(cut));
  }
}

TEST(DecoderEndDeathTest, AFileShorterThanPackedSizeReadsAs255) {
  lzhtest::reset_everything();
  BitWriter w;
  single_form_block(w, 0, 'z', 0);
  Bytes cut = w.bytes();
  cut.resize(6);  // the missing byte reads as 255: distance symbol 15
  EXPECT_EXIT(
      {
        std::fflush(stdout);
        dup2(STDERR_FILENO, STDOUT_FILENO);
        std::FILE* archive = lzhtest::file_with(cut);
        streams.archive_stream = archive;
        codec.packed_size = 7;
        start_decode();
        Bytes ring(8192);
        decode_chunk(10, ring.data());
        std::exit(0);
      },
      ::testing::ExitedWithCode(1), "^Bad table\n$");
}

// ---- "Bad table" ----------------------------------------------------------------

// Each stream is one block (size 1 unless said) whose code tables the decoder must
// refuse; where only one table is wrong, the others take the single form.
struct BadStream {
  const char* name;
  void (*build)(BitWriter&);
};
void PrintTo(const BadStream& stream, std::ostream* os) { *os << stream.name; }

// A valid pre-code with symbols 2 and 3 of length 1.
void precode_2_and_3(BitWriter& w) {
  w.put(5, 4);
  w.put(3, 0);
  w.put(3, 0);
  w.put(3, 1);
  w.put(2, 0);
  w.put(3, 1);
}

// The literal/length code of the single form, then a distance code of `lengths`.
void distance_lengths(BitWriter& w, std::initializer_list<unsigned> lengths) {
  w.put(16, 1);
  single_form_precode(w, 0);
  single_form_litlen(w, 'a');
  w.put(4, static_cast<std::uint32_t>(lengths.size()));
  for (unsigned length : lengths) w.put(3, length);
}

const BadStream bad_streams[] = {
    {"PreCodeOverfull",
     [](BitWriter& w) {
       w.put(16, 1);
       w.put(5, 3);  // three pre-code lengths of 1: 3/2 of the code space
       w.put(3, 1);
       w.put(3, 1);
       w.put(3, 1);
       w.put(2, 0);
     }},
    {"PreCodeIncomplete",
     [](BitWriter& w) {
       w.put(16, 1);
       w.put(5, 2);
       w.put(3, 1);
       w.put(3, 2);  // 1 + 2: 3/4 of the code space
     }},
    {"PreCodeLength17",
     [](BitWriter& w) {
       w.put(16, 1);
       w.put(5, 2);
       w.put(3, 1);
       w.put(14, 0b11111111111110);  // 7 + 10 ones: 17
     }},
    {"PreCodeLength20",
     [](BitWriter& w) {
       w.put(16, 1);
       w.put(5, 1);
       w.put(16, 0xFFFF);  // c = 7 + 13 ones = 20; 17 bits consumed
       w.put(1, 0);
     }},
    // Single forms whose one symbol lies past the alphabet (19 pre-code, 510 literal/length
    // and 14 distance symbols).
    {"PreCodeSingle19", [](BitWriter& w) { w.put(16, 1); single_form_precode(w, 19); }},
    {"PreCodeSingle31", [](BitWriter& w) { w.put(16, 1); single_form_precode(w, 31); }},
    {"LitLenSingle510",
     [](BitWriter& w) {
       w.put(16, 1);
       single_form_precode(w, 0);
       single_form_litlen(w, 510);
     }},
    {"LitLenSingle511",
     [](BitWriter& w) {
       w.put(16, 1);
       single_form_precode(w, 0);
       single_form_litlen(w, 511);
     }},
    {"DistanceSingle14",
     [](BitWriter& w) {
       single_form_block(w, 1, 'a', 0);  // a good block first: the refusal is not only at the start
       single_form_block(w, 1, 'a', 14);
     }},
    {"DistanceSingle15", [](BitWriter& w) { single_form_block(w, 1, 'a', 15); }},
    {"LitLenIncomplete",
     [](BitWriter& w) {
       w.put(16, 1);
       precode_2_and_3(w);
       w.put(9, 66);
       w.put(1, 0);  // 65 zeros
       w.put(9, 45);
       w.put(1, 1);  // 'A' alone has length 1: half the code space
     }},
    {"LitLenOverfull",
     [](BitWriter& w) {
       w.put(16, 1);
       precode_2_and_3(w);
       w.put(9, 68);
       w.put(1, 0);
       w.put(9, 45);
       w.put(1, 1);
       w.put(1, 1);
       w.put(1, 1);  // three codes of length 1
     }},
    {"DistanceOverfull", [](BitWriter& w) { distance_lengths(w, {1, 1, 1}); }},
    {"DistanceIncomplete", [](BitWriter& w) { distance_lengths(w, {1}); }},
};

class DecoderDeathTest : public ::testing::TestWithParam<BadStream> {
 protected:
  void SetUp() override { lzhtest::reset_everything(); }
};

TEST_P(DecoderDeathTest, EndsWithBadTable) {
  BitWriter w;
  GetParam().build(w);
  const Bytes packed = w.bytes();
  EXPECT_EXIT(
      {
        std::fflush(stdout);
        dup2(STDERR_FILENO, STDOUT_FILENO);
        lzhtest::decompress(packed, 8192 + 100);
        std::exit(0);
      },
      ::testing::ExitedWithCode(1), "^Bad table\n$");
}

INSTANTIATE_TEST_SUITE_P(Streams, DecoderDeathTest, ::testing::ValuesIn(bad_streams),
                         [](const ::testing::TestParamInfo<BadStream>& info) { return std::string(info.param.name); });

// ---- Damaged streams --------------------------------------------------------------

struct DamagedCase {
  Bytes packed;
  long packed_size;
  std::size_t original_size;
};

// In a child: decode the damaged stream; exit 0 when the count came out (or fewer bytes,
// the data having run out) with no byte outside the ring touched and no byte past
// packed_size read, 3 otherwise.  A "Bad table" ends the child through fatal with exit
// code 1.
void decode_damaged(const DamagedCase& dc) {
  const auto* result = ::testing::UnitTest::GetInstance()->current_test_info()->result();
  const int parts_before = result->total_part_count();
  lzhtest::Decompressed d = lzhtest::decompress(dc.packed, dc.original_size, dc.packed_size);
  const long limit = dc.packed_size;
  const bool canaries_intact = result->total_part_count() == parts_before;
  // The whole count, or fewer when the data ran out.
  const bool count_right = d.ran_out ? d.out.size() < dc.original_size : d.out.size() == dc.original_size;
  const bool ok = count_right && d.bytes_read <= limit && canaries_intact;
  if (!ok)
    std::printf("produced %zu of %zu, read %ld of %ld, canaries %s\n", d.out.size(),
                dc.original_size, d.bytes_read, limit,
                canaries_intact ? "intact" : "touched");
  std::fflush(stdout);
  _exit(ok ? 0 : 3);
}

void expect_survives(const DamagedCase& dc, unsigned* bad_tables) {
  const testimg::RunResult r = testimg::run_in_child([&dc] { decode_damaged(dc); });
  if (r.status == 1) {
    EXPECT_EQ(r.out, "Bad table\n");
    ++*bad_tables;
  } else {
    EXPECT_EQ(r.status, 0) << r.out;
  }
}

TEST(DecoderDamageTest, SeededCorruptionGivesTheCountOrBadTable) {
  SKIP_ON_WINDOWS("each damaged stream is decoded in a forked child");
  lzhtest::reset_everything();
  std::vector<std::pair<Bytes, Bytes>> streams_and_inputs;
  for (const auto& named : codec_inputs::input_table()) {
    if (std::string(named.name) == "random") continue;
    Bytes input = named.make(24000);
    lzhtest::Compressed c = lzhtest::compress(input);
    ASSERT_FALSE(c.incompressible);
    streams_and_inputs.emplace_back(c.packed, input);
  }
  codec_inputs::Random rng(2024);
  unsigned bad_tables = 0, cases = 0;
  for (const auto& [packed, input] : streams_and_inputs) {
    for (int round = 0; round < 60; ++round) {
      DamagedCase dc{packed, static_cast<long>(packed.size()), input.size()};
      unsigned flips = 1 + rng.below(8);
      for (unsigned f = 0; f < flips; ++f) {
        std::size_t at = rng.below(static_cast<unsigned>(dc.packed.size()));
        dc.packed[at] ^= static_cast<std::uint8_t>(1 + rng.below(255));
      }
      if (round % 10 == 9) dc.packed.resize(rng.below(static_cast<unsigned>(dc.packed.size())));
      SCOPED_TRACE(round);
      expect_survives(dc, &bad_tables);
      ++cases;
    }
  }
  EXPECT_GT(bad_tables, 0u);
  EXPECT_LT(bad_tables, cases);
}

TEST(DecoderDamageTest, GarbageNeverReadsPastPackedSize) {
  SKIP_ON_WINDOWS("each damaged stream is decoded in a forked child");
  codec_inputs::Random rng(99);
  unsigned bad_tables = 0;
  for (int round = 0; round < 60; ++round) {
    lzhtest::reset_everything();
    std::size_t n = rng.below(400);
    DamagedCase dc{codec_inputs::random_bytes(n + 50, rng.next()), static_cast<long>(n),
                   1 + rng.below(30000)};
    SCOPED_TRACE(round);
    expect_survives(dc, &bad_tables);
  }
}

}  // namespace

namespace {

// After every chunk the bit state must be what fetching byte by byte gives: with B
// bytes fetched (packed_size counts the rest) and in_left bits of the last one unused,
// in_window holds the 16 stream bits that end in_left bits before the end of byte B,
// and in_byte is byte B.
TEST(DecoderStateTest, TheBitStateAfterEachChunkMatchesTheBytesFetched) {
  lzhtest::reset_everything();
  const Bytes input = codec_inputs::text(100000 + 8192);
  lzhtest::Compressed c = lzhtest::compress(input);
  ASSERT_FALSE(c.incompressible);
  const Bytes& packed = c.packed;
  auto stream_byte = [&packed](std::size_t k) -> unsigned { return k < packed.size() ? packed[k] : 0; };

  std::FILE* archive = lzhtest::file_with(packed);
  streams.archive_stream = archive;
  codec.packed_size = c.packed_size;
  start_decode();
  Bytes ring(DICT_SIZE);
  for (std::size_t done = 0; done < input.size();) {
    const std::size_t n = std::min<std::size_t>(DICT_SIZE, input.size() - done);
    decode_chunk(static_cast<std::uint16_t>(n), ring.data());
    ASSERT_TRUE(std::equal(ring.begin(), ring.begin() + static_cast<long>(n), input.begin() + static_cast<long>(done)));
    done += n;
    if (codec.packed_size == 0) continue;  // past the end: how far is not recorded
    const std::size_t fetched = packed.size() - codec.packed_size;
    ASSERT_GE(fetched, 2u);
    ASSERT_LE(bit_io.in_left, 7u);
    EXPECT_EQ(bit_io.in_byte, stream_byte(fetched - 1)) << done;
    const std::size_t first_bit = 8 * fetched - bit_io.in_left - 16;
    unsigned expected = 0;
    for (std::size_t b = first_bit; b < first_bit + 16; ++b)
      expected = expected << 1 | ((stream_byte(b / 8) >> (7 - b % 8)) & 1);
    EXPECT_EQ(bit_io.in_window, expected) << done;
  }
  EXPECT_LE(std::ftell(archive), static_cast<long>(packed.size()));
  std::fclose(archive);
  streams.archive_stream = nullptr;
}

}  // namespace

namespace {

// decode_litlen and decode_distance, one symbol at a time as the block format reads,
// agree with decode_chunk's loop on whole streams.
TEST(DecoderStateTest, SymbolBySymbolDecodingAgreesWithDecodeChunk) {
  for (const char* kind : {"x86", "text", "picture", "zeros"}) {
    SCOPED_TRACE(kind);
    lzhtest::reset_everything();
    Bytes input;
    for (const auto& named : codec_inputs::input_table())
      if (std::string(named.name) == kind) input = named.make(70000);
    lzhtest::Compressed c = lzhtest::compress(input);
    ASSERT_FALSE(c.incompressible);

    std::FILE* archive = lzhtest::file_with(c.packed);
    streams.archive_stream = archive;
    codec.packed_size = c.packed_size;
    start_decode();
    Bytes out;
    while (out.size() < input.size()) {
      const unsigned symbol = decode_litlen();
      if (symbol < 256) {
        out.push_back(static_cast<std::uint8_t>(symbol));
        continue;
      }
      const std::size_t distance = decode_distance() + 1u;
      ASSERT_LE(distance, out.size());
      for (unsigned k = 0; k < symbol - 253; ++k) out.push_back(out[out.size() - distance]);
    }
    std::fclose(archive);
    streams.archive_stream = nullptr;
    out.resize(input.size());
    EXPECT_TRUE(out == input);
  }
}

}  // namespace
