// The decoder: known streams, hand-built blocks one field per line, every damaged-table
// condition, packed data that runs out, damaged streams that must give the requested
// count or fewer bytes (never more), seeded corruption of valid streams, and the Decoder
// object's pieces, sink and reuse.
#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "lzh/decoder_internal.hpp"
#include "tests/lzh/lzh_test_support.hpp"
#include "tools/support/codec_inputs.hpp"

namespace {

using lzhtest::BitWriter;
using lzhtest::Bytes;
using optmix::lzh::DecodeStatus;
using optmix::lzh::DICT_SIZE;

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

using DecoderTest = ::testing::Test;

TEST_F(DecoderTest, TheTwelveKnownBytesGiveThreeHundredEqualBytes) {
  const Bytes packed = {0x00, 0x03, 0x28, 0x04, 0x4B, 0xFC, 0x26, 0xE5, 0x94, 0x60, 0x60, 0x16};
  lzhtest::Decompressed d = lzhtest::decompress(packed, 300);
  EXPECT_EQ(d.out, Bytes(300, 0x61));
  EXPECT_EQ(d.status, DecodeStatus::complete);
  EXPECT_EQ(d.bytes_read, 12u);
}

// Records the pieces a decoder hands on.
struct PieceSink final : optmix::lzh::ByteSink {
  std::vector<Bytes> pieces;
  std::size_t refuse_at = SIZE_MAX;  // the piece to refuse
  bool take(std::span<const std::uint8_t> piece) override {
    if (pieces.size() == refuse_at) return false;
    pieces.emplace_back(piece.begin(), piece.end());
    return true;
  }
  Bytes all() const {
    Bytes out;
    for (const Bytes& p : pieces) out.insert(out.end(), p.begin(), p.end());
    return out;
  }
};

TEST_F(DecoderTest, MatchesCrossingPieceBoundariesGoOnInTheNextPiece) {
  // Long matches everywhere, and 256-byte matches near every multiple of 64 KiB.
  Bytes input = codec_inputs::random_bytes(8000, 11);
  while (input.size() < 300000) {
    const std::size_t from = input.size() % 7000;
    input.insert(input.end(), input.begin() + static_cast<long>(from), input.begin() + static_cast<long>(from) + 300);
    input.push_back(static_cast<std::uint8_t>(input.size()));
  }
  lzhtest::Compressed c = lzhtest::compress(input);
  ASSERT_FALSE(c.incompressible);
  optmix::lzh::Decoder decoder;
  PieceSink sink;
  EXPECT_EQ(decoder.decode(c.packed, input.size(), sink), DecodeStatus::complete);
  EXPECT_EQ(sink.all(), input);
  ASSERT_GT(sink.pieces.size(), 4u);
  for (const Bytes& piece : sink.pieces) {
    EXPECT_LE(piece.size(), 65536u);
    EXPECT_GT(piece.size(), 65536u - 256);  // only the last may be short
    if (&piece == &sink.pieces[sink.pieces.size() - 2]) break;
  }
}

TEST_F(DecoderTest, ASinkThatRefusesAPieceStopsDecoding) {
  const Bytes input = codec_inputs::text(200000);
  lzhtest::Compressed c = lzhtest::compress(input);
  ASSERT_FALSE(c.incompressible);
  optmix::lzh::Decoder decoder;
  PieceSink sink;
  sink.refuse_at = 1;
  EXPECT_EQ(decoder.decode(c.packed, input.size(), sink), DecodeStatus::stopped);
  ASSERT_EQ(sink.pieces.size(), 1u);
  EXPECT_TRUE(std::equal(sink.pieces[0].begin(), sink.pieces[0].end(), input.begin()));
  // The same object decodes the next stream whole.
  PieceSink again;
  EXPECT_EQ(decoder.decode(c.packed, input.size(), again), DecodeStatus::complete);
  EXPECT_EQ(again.all(), input);
}

TEST_F(DecoderTest, AShorterOriginalSizeGivesAPrefixAndNothingForZero) {
  const Bytes input = codec_inputs::synthetic_x86(100000);
  lzhtest::Compressed c = lzhtest::compress(input);
  ASSERT_FALSE(c.incompressible);
  for (std::size_t size : {0u, 1u, 3u, 4095u, 8192u, 65280u, 65535u, 65536u, 65537u, 99999u}) {
    SCOPED_TRACE(size);
    const lzhtest::Decompressed d = lzhtest::decompress(c.packed, size);
    EXPECT_EQ(d.status, DecodeStatus::complete);
    EXPECT_EQ(d.out, Bytes(input.begin(), input.begin() + static_cast<long>(size)));
  }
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
  w.put(3, 0);  // 0
  w.put(3, 0);  // 1
  w.put(3, 1);  // 2: length 1 (runs of 20+ zeros)
  w.put(2, 0);  // skip field: no zeros skipped
  w.put(3, 1);  // 3: length 1 (literal/length 1)
  for (int i = 4; i < 19; ++i) w.put(3, 0);
  w.put(3, 5);       // 19: past the alphabet
  w.put(4, 0b1110);  // 20: length 7, past the alphabet
  w.put(3, 2);       // 21: past the alphabet
  // Literal/length lengths: 511 entries, the last past the alphabet; 'A' and 'B' 1.
  w.put(9, 511);
  w.put(1, 0);    // pre symbol 2: a run of ...
  w.put(9, 45);   // ... 65 zeros
  w.put(1, 1);    // pre symbol 3: 'A' has length 1
  w.put(1, 1);    // 'B' has length 1
  w.put(1, 0);    // a run of ...
  w.put(9, 500);  // ... 520 zeros, past entry 509
  // Distance code: 15 lengths, one past the alphabet; symbols 0 and 2 of length 1.
  w.put(4, 15);
  w.put(3, 1);  // 0
  w.put(3, 0);  // 1
  w.put(3, 1);  // 2
  for (int i = 3; i < 14; ++i) w.put(3, 0);
  w.put(3, 3);  // 14: past the alphabet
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
  w.put(9, 258);  // single form: matches of 5 only
  w.put(4, 0);
  w.put(4, 2);  // single form: distance symbol 2, one extra bit
  w.put(1, 1);  // distance code 3: distance 4
  w.put(1, 0);  // distance code 2: distance 3
  lzhtest::Decompressed d = lzhtest::decompress(w.bytes(), 14);
  const std::string expected =
      "ABBA"
      "ABBAA"
      "BAABA";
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
    one_bit_literals_block(w, 9);  // nine items, eight bits to give them
    for (char ch : std::string("BBABBBAB")) w.put(1, ch == 'B');
    ASSERT_EQ(w.bit_count(), 72u);  // the ninth item's bit would be a zero past the data
    cases.push_back({"literal code past the data", w.bytes(), 9, "BBABBBAB", true});
  }
  {
    BitWriter w;
    single_form_block(w, 4, 'q', 0);              // "qqqq"
    single_form_block(w, 9, 256, 2);              // nine matches of 3, one distance bit each
    for (int k = 0; k < 8; ++k) w.put(1, k & 1);  // distances 3 and 4
    ASSERT_EQ(w.bit_count(), 112u);               // the ninth match's distance bit lies past the data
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
    cases.push_back({"runs out " + std::to_string(after) + " items after the first chunk", w.bytes(), 8192 + after + 30,
                     out, true});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const lzhtest::Decompressed d = lzhtest::decompress(c.packed, c.original_size);
    EXPECT_EQ(std::string(d.out.begin(), d.out.end()), c.out);
    EXPECT_EQ(d.ran_out, c.ran_out);
    EXPECT_EQ(d.status, c.ran_out ? DecodeStatus::ran_out : DecodeStatus::complete);
    EXPECT_EQ(d.bytes_read, c.packed.size());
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
  auto state = std::make_unique<optmix::lzh::detail::DecoderState>();
  optmix::lzh::detail::start_stream(*state, c.packed);
  auto consumed = [&state]() { return static_cast<std::size_t>(state->in.consumed()); };
  for (std::size_t produced = 0; produced < input.size();) {
    const bool header = state->block_left == 0;
    const std::size_t start = consumed();
    const int symbol = optmix::lzh::detail::next_litlen(*state);
    ASSERT_GE(symbol, 0);
    if (symbol >= 256) {
      ASSERT_GE(optmix::lzh::detail::next_distance(*state), 0);
    }
    produced += symbol < 256 ? 1 : static_cast<std::size_t>(symbol - 253);
    ends.push_back({consumed(), produced < input.size() ? produced : input.size()});
    if (header) headers.push_back({start, consumed()});
  }
  ASSERT_GT(headers.size(), 1u);

  // A cut inside a block header may leave a header that is not a code (bad_table): such
  // cuts are left out.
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
    const lzhtest::Decompressed d = lzhtest::decompress(c.packed, input.size(), static_cast<long>(cut));
    ASSERT_TRUE(d.ran_out);
    ASSERT_EQ(d.out.size(), expected);
    ASSERT_TRUE(std::equal(d.out.begin(), d.out.end(), input.begin()));
    ASSERT_EQ(d.bytes_read, cut);
  }
}

TEST(DecoderEndTest, BytesOf255AtTheEndGiveABadTable) {
  // A layer above that reads missing bytes of a file as 255 hands them on as data: here
  // the last byte's bits make distance symbol 15, outside the alphabet.
  BitWriter w;
  single_form_block(w, 0, 'z', 0);
  Bytes cut = w.bytes();
  cut.resize(6);
  cut.push_back(0xFF);
  EXPECT_EQ(lzhtest::decompress(cut, 10).status, DecodeStatus::bad_table);
}

// ---- Damaged tables (bad_table) ---------------------------------------------------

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
    {"PreCodeSingle19",
     [](BitWriter& w) {
       w.put(16, 1);
       single_form_precode(w, 19);
     }},
    {"PreCodeSingle31",
     [](BitWriter& w) {
       w.put(16, 1);
       single_form_precode(w, 31);
     }},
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
    {"DistanceOverfull",
     [](BitWriter& w) {
       distance_lengths(w, {1, 1, 1});
     }},
    {"DistanceIncomplete", [](BitWriter& w) { distance_lengths(w, {1}); }},
};

using BadTableTest = ::testing::TestWithParam<BadStream>;

TEST_P(BadTableTest, EndsWithBadTable) {
  BitWriter w;
  GetParam().build(w);
  const Bytes packed = w.bytes();
  const lzhtest::Decompressed d = lzhtest::decompress(packed, 8192 + 100);
  EXPECT_EQ(d.status, DecodeStatus::bad_table);
  // Only the good blocks before the damaged one produce bytes.
  EXPECT_LE(d.out.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Streams, BadTableTest, ::testing::ValuesIn(bad_streams),
                         [](const ::testing::TestParamInfo<BadStream>& info) { return std::string(info.param.name); });

// ---- Damaged streams --------------------------------------------------------------

struct DamagedCase {
  Bytes packed;
  long packed_size;
  std::size_t original_size;
};

// Decodes the damaged stream: the count comes out (or fewer bytes, the data having run
// out) with no piece past original_size and nothing read past the span (decompress
// checks both), or a damaged table is found.
void expect_survives(const DamagedCase& dc, unsigned* bad_tables) {
  const lzhtest::Decompressed d = lzhtest::decompress(dc.packed, dc.original_size, dc.packed_size);
  const std::size_t span = std::min<std::size_t>(dc.packed.size(), static_cast<std::size_t>(dc.packed_size));
  EXPECT_LE(d.bytes_read, span);
  switch (d.status) {
    case DecodeStatus::bad_table:
      ++*bad_tables;
      EXPECT_LE(d.out.size(), dc.original_size);
      break;
    case DecodeStatus::ran_out: EXPECT_LT(d.out.size(), dc.original_size); break;
    case DecodeStatus::complete: EXPECT_EQ(d.out.size(), dc.original_size); break;
    case DecodeStatus::stopped: ADD_FAILURE() << "stopped with a sink that takes everything"; break;
  }
}

TEST(DecoderDamageTest, SeededCorruptionGivesTheCountOrBadTable) {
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

TEST(DecoderDamageTest, GarbageNeverReadsPastTheSpan) {
  codec_inputs::Random rng(99);
  unsigned bad_tables = 0;
  for (int round = 0; round < 60; ++round) {
    std::size_t n = rng.below(400);
    DamagedCase dc{codec_inputs::random_bytes(n + 50, rng.next()), static_cast<long>(n), 1 + rng.below(30000)};
    SCOPED_TRACE(round);
    expect_survives(dc, &bad_tables);
  }
}

// A stream whose first block leaves the tables and the history full, then damaged data
// that reuses them: all-zero code sets keep the last tables, and distances reach before
// the stream's first byte.  A decoder that decoded another stream before gives exactly
// what a new one gives.
TEST(DecoderReuseTest, AReusedDecoderGivesTheResultsOfAFreshOne) {
  std::vector<Bytes> streams;
  {
    BitWriter w;  // matches of 3 at distance code 8191, from the first byte on
    w.put(16, 1);
    w.put(5, 0);
    w.put(5, 0);
    w.put(9, 0);
    w.put(9, 256);
    w.put(4, 0);
    w.put(4, 13);
    w.put(12, 4095);
    streams.push_back(w.bytes());
  }
  {
    BitWriter w;  // a block of all-zero code sets first: the tables of a new stream
    w.put(16, 3);
    w.put(5, 1);
    w.put(3, 0);
    w.put(9, 2);
    w.put(4, 1);
    w.put(3, 0);
    streams.push_back(w.bytes());
  }
  const Bytes text = codec_inputs::text(30000);
  const lzhtest::Compressed c = lzhtest::compress(text);
  ASSERT_FALSE(c.incompressible);
  Bytes damaged = c.packed;
  for (std::size_t i = 100; i < damaged.size(); i += 997) damaged[i] ^= 0x24;
  streams.push_back(damaged);
  streams.push_back(c.packed);

  optmix::lzh::Decoder reused;
  for (int pass = 0; pass < 2; ++pass) {
    for (std::size_t i = 0; i < streams.size(); ++i) {
      SCOPED_TRACE(testing::Message() << "pass " << pass << ", stream " << i);
      Bytes again = {9, 9};  // replaced, whatever it held
      const DecodeStatus status = reused.decode(streams[i], text.size(), again);
      optmix::lzh::Decoder fresh;
      Bytes first;
      EXPECT_EQ(fresh.decode(streams[i], text.size(), first), status);
      EXPECT_EQ(again, first);
      if (i == 0) {
        EXPECT_EQ(Bytes(again.begin(), again.begin() + 3), Bytes(3, 0));  // zeros before the stream
      }
    }
  }
}

}  // namespace

namespace {

// After each piece the bit input stands exactly after the last item produced: a prefix
// that ends at an item boundary leaves as many bits consumed as symbol-by-symbol
// decoding does for the same items.
TEST(DecoderStateTest, TheBitPositionAfterAPrefixIsThatOfItsItems) {
  const Bytes input = codec_inputs::text(100000 + 8192);
  lzhtest::Compressed c = lzhtest::compress(input);
  ASSERT_FALSE(c.incompressible);

  std::vector<std::pair<std::size_t, std::uint64_t>> ends;  // (bytes produced, bits consumed)
  {
    auto state = std::make_unique<optmix::lzh::detail::DecoderState>();
    optmix::lzh::detail::start_stream(*state, c.packed);
    for (std::size_t produced = 0; produced < input.size();) {
      const int symbol = optmix::lzh::detail::next_litlen(*state);
      ASSERT_GE(symbol, 0);
      if (symbol >= 256) {
        ASSERT_GE(optmix::lzh::detail::next_distance(*state), 0);
      }
      produced += symbol < 256 ? 1 : static_cast<std::size_t>(symbol - 253);
      ends.push_back({produced, state->in.consumed()});
    }
  }
  for (std::size_t k = 0; k < ends.size(); k += 1 + k / 3) {
    const auto [produced, consumed] = ends[k];
    if (produced > input.size()) continue;
    SCOPED_TRACE(produced);
    auto state = std::make_unique<optmix::lzh::detail::DecoderState>();
    optmix::lzh::detail::start_stream(*state, c.packed);
    struct Count final : optmix::lzh::ByteSink {
      std::size_t bytes = 0;
      bool take(std::span<const std::uint8_t> piece) override {
        bytes += piece.size();
        return true;
      }
    } sink;
    ASSERT_EQ(optmix::lzh::detail::decode_stream(*state, produced, sink), DecodeStatus::complete);
    EXPECT_EQ(sink.bytes, produced);
    EXPECT_EQ(state->in.consumed(), consumed);
  }
}

// next_litlen and next_distance, one symbol at a time as the block format reads, agree
// with the decoder's loop on whole streams.
TEST(DecoderStateTest, SymbolBySymbolDecodingAgreesWithTheDecoder) {
  for (const char* kind : {"x86", "text", "picture", "zeros"}) {
    SCOPED_TRACE(kind);
    Bytes input;
    for (const auto& named : codec_inputs::input_table())
      if (std::string(named.name) == kind) input = named.make(70000);
    lzhtest::Compressed c = lzhtest::compress(input);
    ASSERT_FALSE(c.incompressible);

    auto state = std::make_unique<optmix::lzh::detail::DecoderState>();
    optmix::lzh::detail::start_stream(*state, c.packed);
    Bytes out;
    while (out.size() < input.size()) {
      const int symbol = optmix::lzh::detail::next_litlen(*state);
      ASSERT_GE(symbol, 0);
      if (symbol < 256) {
        out.push_back(static_cast<std::uint8_t>(symbol));
        continue;
      }
      const int code = optmix::lzh::detail::next_distance(*state);
      ASSERT_GE(code, 0);
      const std::size_t distance = static_cast<std::size_t>(code) + 1u;
      ASSERT_LE(distance, out.size());
      for (int k = 0; k < symbol - 253; ++k) out.push_back(out[out.size() - distance]);
    }
    out.resize(input.size());
    EXPECT_TRUE(out == input);
    EXPECT_EQ(lzhtest::decompress(c.packed, input.size()).out, out);
  }
}

}  // namespace
