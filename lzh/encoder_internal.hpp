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
inline constexpr int NODE_TABLE = DICT_SIZE + 256;               // node_depth etc.: 8,448
inline constexpr int LEAF_TABLE = 2 * DICT_SIZE;                 // node_parent etc.: 16,384
inline constexpr int CHAIN_HEADS = 2 * DICT_SIZE;                // first chain head entry
// sibling_next: nodes and leaves, then the heads q + 16c + 16384 up to the last root's.
inline constexpr int SIBLING_NEXT_ENTRIES = CHAIN_HEADS + (ROOT_BASE + 255) + 16 * 255 + 1;
inline constexpr std::uint16_t PROPAGATE_FLAG = 0x8000;  // node_position: parent not told yet

// The first fill of the window takes in this many input bytes, every slide DICT_SIZE.
inline constexpr std::size_t FIRST_FILL = DICT_SIZE + MAX_MATCH;  // 8,448

// Bytes after the window that a search may read 8 at a time past a match's end (they
// never decide a match).
inline constexpr int WINDOW_SLACK = 8;

// The match finder's arrays and scalars.
struct MatchFinder {
  std::uint8_t text_window[WINDOW_BYTES + WINDOW_SLACK];  // coding runs over 8192..16383
  std::uint8_t node_depth[NODE_TABLE];       // string length shared below the node
  std::uint8_t child_count[NODE_TABLE];
  std::uint16_t node_position[NODE_TABLE];   // a recent position, leaf form, + flag
  std::int16_t node_parent[LEAF_TABLE];      // 0 = not in the tree; [0] the search sentinel
  std::int16_t sibling_prev[LEAF_TABLE];     // previous chain member or the head
  std::int16_t sibling_next[SIBLING_NEXT_ENTRIES];  // next member; free list; replacements
};

// Everything the compressor keeps between streams: about 190 KiB, allocated once per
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
