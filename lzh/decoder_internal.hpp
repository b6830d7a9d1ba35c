// The -lh5- decoder's state, tables and block-header readers.  Internal to lzh/ and its
// tests.
//
// A table entry is symbol << 4 | code length for a code no longer than the table width;
// an entry whose value (entry >> 4) is at or above the alphabet size is an inner node of
// the overflow tree, walked one bit per step for longer codes (length 0 in the entry).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "lzh/bitio_internal.hpp"

namespace optmix::lzh::detail {

inline constexpr unsigned LITLEN_TABLE_BITS = 12;  // direct literal/length lookup
inline constexpr unsigned SMALL_TABLE_BITS = 8;    // direct pre-code/distance lookup
inline constexpr unsigned SMALL_TABLE_ENTRIES = 1u << SMALL_TABLE_BITS;    // 256
inline constexpr unsigned LITLEN_TABLE_ENTRIES = 1u << LITLEN_TABLE_BITS;  // 4,096

// Output is handed on in pieces of at most this many bytes.
inline constexpr std::size_t PIECE_BYTES = 64 * 1024;
// Room after a piece for a match's copy that runs on (up to 16 bytes past its end).
inline constexpr std::size_t COPY_SLACK = 64;

// The table entry of symbol (or node) v with code length `length`.
constexpr std::uint16_t table_entry(unsigned v, unsigned length) {
  return static_cast<std::uint16_t>(v << 4 | length);
}

// The code tables of the current block.  All zero at the start of a stream; a code-length
// set of all zeros leaves its table (and the overflow tree) as it was, with its lengths
// cleared.
struct DecoderTables {
  std::uint8_t small_len[PRE_SYMBOLS];  // pre-code, then distance code
  std::uint16_t small_table[SMALL_TABLE_ENTRIES];
  std::uint8_t litlen_len[LITLEN_SYMBOLS];
  std::uint16_t litlen_table[LITLEN_TABLE_ENTRIES];
  // The overflow tree that all three codes share (node numbers from their alphabet size).
  std::uint16_t tree_left[TREE_NODES];
  std::uint16_t tree_right[TREE_NODES];
  // The distance code of the block as the item loop reads it, made from small_table once
  // the block header is read: per 8-bit prefix, the bits that code and extra bits take
  // (byte 1), 63 less that (byte 0), and in the high half what to add to those bits to
  // get the distance code; DISTANCE_VIA_TREE for a prefix that leads to the tree.
  std::uint64_t distance_steps[SMALL_TABLE_ENTRIES];
};

inline constexpr std::uint64_t DISTANCE_VIA_TREE = 1u << 31;

// Makes tables.distance_steps from the distance code in small_table.
void make_distance_steps(DecoderTables& t);

// Everything the decoder keeps: tables, bit input, the block's item count, and the
// window of the last 8,192 bytes followed by the piece being produced.
struct DecoderState {
  DecoderTables tables;
  BitInput in;
  unsigned block_left = 0;   // items left in the block (1..65536); 0 = a header comes next
  bool checked = false;      // bits past the packed data may be held: every item is checked
  bool bmi2 = false;         // the processor has the BMI2 shifts (x86)
  std::uint8_t buffer[DICT_SIZE + PIECE_BYTES + COPY_SLACK];
};

// Starts a stream: tables, tree and window zero, no block, input at `packed`'s start.
void start_stream(DecoderState& s, std::span<const std::uint8_t> packed);

// Fills `table` (2^table_bits entries) and the overflow tree for the canonical code
// given by lengths[0..nchar-1].  The lengths are untrusted: a length above 16, or a set
// whose code space is not exactly 2^16, gives false before the table is touched; a set
// of all zeros clears the lengths in the table and leaves it and the tree as they were.
bool build_table(DecoderTables& t, unsigned nchar, const std::uint8_t* lengths, unsigned table_bits,
                 std::uint16_t* table);

// Reads the pre-code (nn 19, count_bits 5, special 3) or the distance code (nn 14,
// count_bits 4, special -1) into small_len / small_table.  A single-form symbol of nn or
// more gives false; lengths past nn are read and not stored.
bool read_small_lengths(DecoderState& s, unsigned nn, unsigned count_bits, int special);

// Reads the literal/length code into litlen_len / litlen_table through the pre-code.  A
// single-form symbol above 509 gives false; lengths and zero runs past entry 509 are
// read and not stored.
bool read_litlen_lengths(DecoderState& s);

// Reads a block header: the item count (0 meaning 65,536) and the three codes.  False
// for a damaged code.
bool read_block_header(DecoderState& s);

// The next literal/length symbol (0..509), reading a block header first when the block
// is used up; -1 for a damaged code (a header's or a tree walk off its tree).
int next_litlen(DecoderState& s);

// The next distance code (0..8191): the distance symbol j, then j - 1 extra bits; -1
// for a tree walk off its tree.
int next_distance(DecoderState& s);

// Decodes the stream started by start_stream into at most original_size bytes for
// `sink` (see Decoder::decode).
DecodeStatus decode_stream(DecoderState& s, std::uint64_t original_size, ByteSink& sink);

}  // namespace optmix::lzh::detail
