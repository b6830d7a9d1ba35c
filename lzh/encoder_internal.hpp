// The match finder and the encode loop: the front half of the compressor.  Internal to
// lzh/ and its tests.
//
// The last 8,192 input bytes are kept in a 16,640-byte window and indexed by a
// path-compressed trie of the window's suffixes whose child lists live in hash chains.
// Node numbers (signed 16-bit): 0 nil; 1..8191 inner nodes; 8192 + c the root for first
// byte c; 8192..16383 leaves, numbered by the current position at their insertion.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "lzh/block_coder_internal.hpp"

namespace optmix::lzh::detail {

inline constexpr int WINDOW_BYTES = 2 * DICT_SIZE + MAX_MATCH;  // 16,640
inline constexpr int ROOT_BASE = DICT_SIZE;                      // root of byte c: 8192 + c
inline constexpr int NODE_TABLE = DICT_SIZE + 256;               // depth, children: 8,448
inline constexpr int CHAIN_HEADS = 1 << 14;                       // chain q ^ 32c: 16,384
// Entries 0..16383 are node numbers; entry 16384 + h holds, in `next`, the first member
// of chain h, and is the `prev` of that member.
inline constexpr int CHAIN_LINK = 2 * DICT_SIZE;
inline constexpr int TRIE_ENTRIES = CHAIN_LINK + CHAIN_HEADS;
inline constexpr std::uint16_t PROPAGATE_FLAG = 0x8000;  // position: parent not told yet

// The first fill of the window takes in this many input bytes, every slide DICT_SIZE.
inline constexpr std::size_t FIRST_FILL = DICT_SIZE + MAX_MATCH;  // 8,448

// Bytes after the window that a search may read 8 at a time past a match's end (they
// never decide a match).
inline constexpr int WINDOW_SLACK = 8;

// The links and the position of one node number, in one 8-byte record: a search that
// reaches a node finds them in one cache line.  Inner nodes use every field, a leaf its
// links, a root its position; a chain head only `next`.
struct TrieEntry {
  std::int16_t parent;      // 0 = not in the trie; entry 0's is the search sentinel
  std::int16_t next;        // next member of its chain; free list; a replaced leaf's successor
  std::int16_t prev;        // previous member, or CHAIN_LINK + its chain
  std::uint16_t position;   // a recent position below the node, leaf form, + flag
};

// The match finder's window and trie.  Depth and child count (inner nodes and roots)
// are small arrays of their own, which stay in the first-level cache.
struct MatchFinder {
  std::uint8_t text_window[WINDOW_BYTES + WINDOW_SLACK];  // coding runs over 8192..16383
  std::uint8_t depth[NODE_TABLE];      // string length shared below the node
  std::uint8_t children[NODE_TABLE];
  TrieEntry entry[TRIE_ENTRIES];
};

// Everything the compressor keeps between streams: about 300 KiB, allocated once per
// Encoder.  Nothing in it carries over from one stream to the next.
struct EncoderState {
  MatchFinder finder;
  BlockCoder coder;
};

// Compresses `input` into `packed` with the arrays of `state` (see Encoder::encode).
// Throws std::bad_alloc when `packed` cannot grow.
EncodeStatus encode_stream(EncoderState& state, std::span<const std::uint8_t> input,
                           std::vector<std::uint8_t>& packed, EncodeProgress* progress,
                           bool give_up_when_larger);

}  // namespace optmix::lzh::detail
