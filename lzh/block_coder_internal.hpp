// The block coder: the back half of the compressor.  It buffers literals and matches,
// counts symbol frequencies and, per block, builds three canonical Huffman codes of at
// most 16 bits (literal/length, distance, and the pre-code that carries the
// literal/length code lengths) and writes them and the block's items to the packed
// output.  Internal to lzh/ and its tests.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "lzh/bitio_internal.hpp"

namespace optmix::lzh::detail {

// The block buffer's size: it fixes where blocks end, and so the packed bytes.  The
// buffer is counted in bytes as the tool has always filled it: groups of a flag byte and
// up to eight items, a literal one byte, a match three; a block is written when a group
// would open in its last 24 bytes.  The items themselves are kept one word each.
inline constexpr unsigned SYMBOL_BUFFER_BYTES = 16384;
// The most items a block holds: 1,818 groups of eight literals.
inline constexpr unsigned MAX_BLOCK_ITEMS = 14544;
// An item's fields (see BlockCoder::items).
inline constexpr std::uint32_t ITEM_SYMBOL_MASK = 0x1FF;
inline constexpr unsigned ITEM_DISTANCE_SYMBOL_SHIFT = 9;
inline constexpr unsigned ITEM_DISTANCE_SHIFT = 16;

// The most packed bytes one block can take: its header (under 1,700 bytes) and up to
// 14,544 items of at most 44 bits.
inline constexpr std::size_t MAX_BLOCK_BYTES = std::size_t{96} * 1024;

// The block coder's state: the output, the block buffer, the frequencies and codes of
// the current block, and the Huffman builder's working set.  Lives in the Encoder.
struct BlockCoder {
  PackedOutput out;
  std::unique_ptr<std::uint8_t[]> storage;  // out.data's storage: grown per block, never
  std::size_t capacity = 0;                 // zeroed, kept from stream to stream
  EncodeProgress* progress = nullptr;       // may be null

  // The block's items: symbol (literal 0..255, match 256..509), the distance code's bit
  // length << 9 and the distance code << 16 (both 0 for a literal).
  std::uint32_t items[MAX_BLOCK_ITEMS];
  unsigned item_count = 0;   // items in the block
  unsigned match_count = 0;  // matches among them

  // Frequencies; the entries past each alphabet hold the weights of inner nodes.
  std::uint16_t litlen_freq[2 * LITLEN_SYMBOLS - 1];
  std::uint16_t dist_freq[2 * DIST_SYMBOLS - 1];
  std::uint16_t pre_freq[2 * PRE_SYMBOLS - 1];
  std::uint8_t litlen_len[LITLEN_SYMBOLS];
  std::uint16_t litlen_code[LITLEN_SYMBOLS];
  // The pre-code, then (once the pre-code is written) the distance code of the block.
  std::uint8_t small_len[PRE_SYMBOLS];
  std::uint16_t small_code[PRE_SYMBOLS];
  std::uint16_t length_count[MAX_CODE_BITS + 1];  // symbols per code length 1..16
  std::int16_t heap[LITLEN_SYMBOLS + 1];          // 1-based min-heap by frequency
  std::uint16_t heap_weight[LITLEN_SYMBOLS + 1];  // the frequency of each heap entry
  std::uint16_t tree_left[TREE_NODES];            // children of inner nodes
  std::uint16_t tree_right[TREE_NODES];

  // build_huffman's working set, for sift_down, count_depths and fit_lengths.
  unsigned heap_size = 0;
  unsigned huff_symbols = 0;  // alphabet size n of the code being built
  std::uint16_t* huff_freq = nullptr;
  std::uint8_t* huff_len = nullptr;
  std::uint16_t* huff_list = nullptr;  // symbols in the order they left the heap
  unsigned depth = 0;                  // count_depths' current depth
};

// At the start of every stream: clears the frequencies and the buffer and starts the
// output (nothing written, nothing pending, limit 0).
void start_block_output(BlockCoder& bc);

// Makes the output's storage hold at least `capacity` bytes, keeping what it holds
// (std::bad_alloc when it cannot).
void reserve_output(BlockCoder& bc, std::size_t capacity);

// After the last symbol: unless the output is full, writes the last block and pads the
// final byte with zero bits.
void finish_block_output(BlockCoder& bc);

// Writes the buffered block: symbol count (16 bits), literal/length code, distance code
// and items; stops after the item during which the output became full.  Clears the
// frequencies after a complete block.  Makes room in the storage first (std::bad_alloc
// when it cannot).
void flush_block(BlockCoder& bc);

// Builds a Huffman code of at most 16 bits for n symbols (n <= 510) with frequencies
// freq[0..n-1] (freq has room for n - 1 inner-node weights after them).  Fills len and
// code.  Returns the root: the only used symbol (0 when none) when fewer than two
// symbols occur, with length 0; otherwise an inner node number >= n.  May report code
// overflows (see fit_lengths).
unsigned build_huffman(BlockCoder& bc, unsigned n, std::uint16_t* freq, std::uint8_t* len, std::uint16_t* code);

// Counts the leaves under `node` by depth (the root at depth 0) into length_count;
// leaves deeper than 16 count as 16.
void count_depths(BlockCoder& bc, unsigned node);

// Limits the lengths of the tree under root to 16 bits: for every unit by which the
// code space overflows reports code_overflow() and moves one leaf; then gives the
// longest lengths to the least frequent symbols of huff_list.
void fit_lengths(BlockCoder& bc, unsigned root);

// Canonical codes from length_count and len: codes of one length are consecutive in
// symbol order, shorter codes first.
void assign_codes(const BlockCoder& bc, unsigned n, const std::uint8_t* len, std::uint16_t* code);

// Counts, in pre_freq, the pre-code symbols that write_litlen_lengths will send.
void count_pre_freq(BlockCoder& bc);

// Sends small_len[0..n-1] without trailing zeros: count in count_bits bits, then each
// length (0..6 as 3 bits, 7..16 as unary); after entry `special` (3 for the pre-code,
// -1 for none) 2 bits tell how many of the next lengths (up to entry 5) are zero.
void write_small_lengths(BlockCoder& bc, unsigned n, unsigned count_bits, int special);

// Sends litlen_len without trailing zeros: count in 9 bits, then the lengths as pre-code
// symbols (0: one zero; 1 + 4 bits: 3..18 zeros; 2 + 9 bits: 20+ zeros; 3..18: 1..16).
void write_litlen_lengths(BlockCoder& bc);

// Bit length of p: 0 for 0, else the number of its highest set bit plus one.
inline unsigned distance_symbol(unsigned p) { return static_cast<unsigned>(std::bit_width(p)); }

// The bytes of the block buffer that the block's items take: a flag byte per group of
// eight, one byte per literal, three per match.
inline unsigned buffer_fill(const BlockCoder& bc) {
  return (bc.item_count + 7) / 8 + bc.item_count + 2 * bc.match_count;
}

// Buffers literal c (0..255, p = 0) or match symbol c (256..509) with distance code p
// (0..8191) and counts them.  Opening a group in the last 24 bytes of the buffer writes
// the block first; if the output became full the symbol is dropped.
inline void buffer_symbol(BlockCoder& bc, unsigned c, unsigned p) {
  unsigned count = bc.item_count;
  if (count % 8 == 0 && count / 8 + count + 2 * bc.match_count >= SYMBOL_BUFFER_BYTES - 24) [[unlikely]] {
    flush_block(bc);
    if (bc.out.full) return;
    count = 0;
    bc.match_count = 0;
  }
  const unsigned d = distance_symbol(p);
  bc.items[count] = c | d << ITEM_DISTANCE_SYMBOL_SHIFT | p << ITEM_DISTANCE_SHIFT;
  bc.item_count = count + 1;
  ++bc.litlen_freq[c];
  if (c >= 256) {
    ++bc.match_count;
    ++bc.dist_freq[d];
  }
}

}  // namespace optmix::lzh::detail
