// The match finder and the encode loop.
// Invariants: every leaf in the trie is a window position among the last 8,192 coded;
// the children of node q that continue with byte c hang in the chain headed at
// sibling_next[q + 16c + 16384] and are told apart by node_parent; an inner node has at
// least two children and node_depth at most 255; node_position holds, in leaf-number
// form, a position of a string below the node, recent except for nodes above a node that
// carries PROPAGATE_FLAG.  A position value p names window position p when
// p < current_position and p - 8192 otherwise.  Nothing is allocated per position.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "image/format/fatal.hpp"
#include "lzh/block_coder_internal.hpp"
#include "lzh/encoder_internal.hpp"

MatchFinderState match_finder;

void reset_match_finder() {
  MatchFinderArrays* kept = match_finder.arrays;
  match_finder = MatchFinderState{};
  match_finder.arrays = kept;
  if (kept != nullptr) std::memset(kept->text_window, 0, sizeof kept->text_window);
}

void alloc_dictionary() {
  MatchFinderState& mf = match_finder;
  if (mf.arrays != nullptr) return;
  // One zero-filled block: large enough that the C library takes fresh (zero) pages for
  // it instead of clearing it.
  mf.arrays = static_cast<MatchFinderArrays*>(std::calloc(1, sizeof(MatchFinderArrays)));
  if (mf.arrays == nullptr) fatal("Out of memory.");
  mf.arrays_zero = true;
}

void init_dictionary() {
  MatchFinderState& mf = match_finder;
  MatchFinderArrays& a = *mf.arrays;
  for (int c = 0; c < 256; ++c) {
    a.node_depth[ROOT_BASE + c] = 1;
    a.node_position[ROOT_BASE + c] = 0;
  }
  // Leaves out of the tree, chains empty: already so in a block never written.
  if (!mf.arrays_zero) {
    std::memset(a.node_parent + DICT_SIZE, 0, (LEAF_TABLE - DICT_SIZE) * sizeof a.node_parent[0]);
    std::memset(a.sibling_next + CHAIN_HEADS, 0,
                (SIBLING_NEXT_ENTRIES - CHAIN_HEADS) * sizeof a.sibling_next[0]);
  }
  mf.arrays_zero = false;
  mf.free_node = 1;
  // The free list 1, 2, ..., 8191 (counted in 16 bits, which the compiler does eight at
  // a time).
  std::uint16_t number = 2;
  for (std::int16_t* link = a.sibling_next + 1; link != a.sibling_next + DICT_SIZE - 1; ++link)
    *link = static_cast<std::int16_t>(number++);
  a.sibling_next[DICT_SIZE - 1] = 0;
}

namespace {

// Node numbers and window positions as they are held in registers: wide enough to index
// with no conversion.
using Node = std::intptr_t;

// The chain head entry of (q, c) in sibling_next.
[[gnu::always_inline]] inline Node chain_head(Node q, Node c) { return q + 16 * c + CHAIN_HEADS; }

[[gnu::always_inline]] inline Node find_child_in(MatchFinderArrays* a, Node q, Node c) {
  Node r = a->sibling_next[chain_head(q, c)];
  a->node_parent[0] = static_cast<std::int16_t>(q);
  while (a->node_parent[r] != q) r = a->sibling_next[r];
  return r;
}

[[gnu::always_inline]] inline void add_child_in(MatchFinderArrays* a, Node q, Node c, Node r) {
  const Node h = chain_head(q, c);
  const Node t = a->sibling_next[h];
  a->sibling_next[h] = static_cast<std::int16_t>(r);
  a->sibling_next[r] = static_cast<std::int16_t>(t);
  a->sibling_prev[t] = static_cast<std::int16_t>(r);
  a->sibling_prev[r] = static_cast<std::int16_t>(h);
  a->node_parent[r] = static_cast<std::int16_t>(q);
  ++a->child_count[q];
}

// split_node with match_length `length` and match_position `pos`; `free_node` is the
// free list's head.
[[gnu::always_inline]] inline void split_in(MatchFinderArrays* a, Node& free_node, Node old,
                                            Node cur, Node length, Node pos) {
  const Node fresh = free_node;
  free_node = a->sibling_next[fresh];
  a->child_count[fresh] = 0;
  Node t = a->sibling_prev[old];
  a->sibling_prev[fresh] = static_cast<std::int16_t>(t);
  a->sibling_next[t] = static_cast<std::int16_t>(fresh);
  t = a->sibling_next[old];
  a->sibling_next[fresh] = static_cast<std::int16_t>(t);
  a->sibling_prev[t] = static_cast<std::int16_t>(fresh);
  a->node_parent[fresh] = a->node_parent[old];
  a->node_depth[fresh] = static_cast<std::uint8_t>(length);
  a->node_position[fresh] = static_cast<std::uint16_t>(cur);
  add_child_in(a, fresh, a->text_window[pos + length], old);
  add_child_in(a, fresh, a->text_window[cur + length], cur);
}

// The first index i in [from, limit) with here[i] != there[i], or limit.  Reads 8 bytes
// at a time, possibly up to 7 bytes past limit (inside the window and its slack).
[[gnu::always_inline]] inline Node first_difference(const std::uint8_t* here, const std::uint8_t* there,
                                                    Node from, Node limit) {
  Node i = from;
  while (i < limit) {
    std::uint64_t x, y;
    std::memcpy(&x, here + i, 8);
    std::memcpy(&y, there + i, 8);
    if (const std::uint64_t diff = x ^ y) {
      i += __builtin_ctzll(diff) >> 3;
      return i < limit ? i : limit;
    }
    i += 8;
  }
  return limit;
}

// insert_position with current_position `cur`; `length` and `pos` are match_length and
// match_position, read on entry and left with the match found.
[[gnu::always_inline]] inline void insert_in(MatchFinderArrays* a, Node& free_node, const Node cur,
                                             Node& length, Node& pos) {
  const std::uint8_t* text = a->text_window;
  Node q;
  Node r;

  if (length >= 4) {
    // Case A: the string here shares at least length - 1 bytes with the one at
    // match_position + 1; start from that string's leaf.
    --length;
    r = (pos + 1) | ROOT_BASE;
    while (a->node_parent[r] == 0) r = a->sibling_next[r];
    q = a->node_parent[r];
    while (a->node_depth[q] >= length) {
      r = q;
      q = a->node_parent[q];
    }
    Node t = q;
    while (a->node_position[t] & PROPAGATE_FLAG) {
      a->node_position[t] = static_cast<std::uint16_t>(cur);
      t = a->node_parent[t];
    }
    if (t < ROOT_BASE) a->node_position[t] = static_cast<std::uint16_t>(cur | PROPAGATE_FLAG);
  } else {
    // Case B: from the root of the first byte.
    q = ROOT_BASE + text[cur];
    const Node c = text[cur + 1];
    r = find_child_in(a, q, c);
    if (r == 0) {
      add_child_in(a, q, c, cur);
      length = 1;
      return;
    }
    length = 2;
  }

  // Scan: r is a child of q and the first `length` bytes agree.
  const std::uint8_t* here = text + cur;
  for (;;) {
    Node limit;
    if (r >= ROOT_BASE) {
      limit = MAX_MATCH;
      pos = r;
    } else {
      limit = a->node_depth[r];
      pos = a->node_position[r] & ~PROPAGATE_FLAG;
    }
    if (pos >= cur) pos -= DICT_SIZE;
    if (length < limit) {
      length = first_difference(here, text + pos, length, limit);
      if (length < limit) {
        split_in(a, free_node, r, cur, length, pos);
        return;
      }
    }
    if (length >= static_cast<Node>(MAX_MATCH)) break;
    a->node_position[r] = static_cast<std::uint16_t>(cur);
    q = r;
    const Node c = here[length];
    r = find_child_in(a, q, c);
    if (r == 0) {
      add_child_in(a, q, c, cur);
      return;
    }
    ++length;
  }

  // A full 256-byte match: the new leaf takes the old leaf r's place.
  Node t = a->sibling_prev[r];
  a->sibling_prev[cur] = static_cast<std::int16_t>(t);
  a->sibling_next[t] = static_cast<std::int16_t>(cur);
  t = a->sibling_next[r];
  a->sibling_next[cur] = static_cast<std::int16_t>(t);
  a->sibling_prev[t] = static_cast<std::int16_t>(cur);
  a->node_parent[cur] = static_cast<std::int16_t>(q);
  a->node_parent[r] = 0;
  a->sibling_next[r] = static_cast<std::int16_t>(cur);
}

// delete_position with current_position `cur`.
[[gnu::always_inline]] inline void delete_in(MatchFinderArrays* a, Node& free_node, const Node cur) {
  auto adjusted = [cur](Node p) { return p >= cur ? p - static_cast<Node>(DICT_SIZE) : p; };

  if (a->node_parent[cur] == 0) return;
  Node r = a->sibling_prev[cur];
  Node s = a->sibling_next[cur];
  a->sibling_next[r] = static_cast<std::int16_t>(s);
  a->sibling_prev[s] = static_cast<std::int16_t>(r);
  r = a->node_parent[cur];
  a->node_parent[cur] = 0;
  if (r >= ROOT_BASE) return;
  if (--a->child_count[r] > 1) return;

  // r keeps a single child: dissolve it, passing its position up first.
  Node t = adjusted(a->node_position[r] & ~PROPAGATE_FLAG);
  s = t;
  Node q = a->node_parent[r];
  Node u;
  while ((u = a->node_position[q]) & PROPAGATE_FLAG) {
    u = adjusted(u & ~PROPAGATE_FLAG);
    if (u > s) s = u;
    a->node_position[q] = static_cast<std::uint16_t>(s | ROOT_BASE);
    q = a->node_parent[q];
  }
  if (q < ROOT_BASE) {
    u = adjusted(u);
    if (u > s) s = u;
    a->node_position[q] = static_cast<std::uint16_t>(s | ROOT_BASE | PROPAGATE_FLAG);
  }
  s = find_child_in(a, r, a->text_window[t + a->node_depth[r]]);
  t = a->sibling_prev[s];
  u = a->sibling_next[s];
  a->sibling_next[t] = static_cast<std::int16_t>(u);
  a->sibling_prev[u] = static_cast<std::int16_t>(t);
  t = a->sibling_prev[r];
  a->sibling_next[t] = static_cast<std::int16_t>(s);
  a->sibling_prev[s] = static_cast<std::int16_t>(t);
  t = a->sibling_next[r];
  a->sibling_prev[t] = static_cast<std::int16_t>(s);
  a->sibling_next[s] = static_cast<std::int16_t>(t);
  a->node_parent[s] = a->node_parent[r];
  a->node_parent[r] = 0;
  a->sibling_next[r] = static_cast<std::int16_t>(free_node);
  free_node = r;
}

// Slides the window when `cur` reached 16384: returns the bytes read.
[[gnu::noinline]] int slide_window(std::uint8_t show_progress) {
  std::uint8_t* text = match_finder.arrays->text_window;
  std::memmove(text, text + DICT_SIZE, DICT_SIZE + MAX_MATCH);
  const std::size_t got = read_with_crc(text + DICT_SIZE + MAX_MATCH, DICT_SIZE, streams.source_stream);
  if (show_progress != 0) std::fputc('.', stderr);
  return static_cast<int>(got);
}

}  // namespace

int find_child(int q, int c) { return static_cast<int>(find_child_in(match_finder.arrays, q, c)); }

void add_child(int q, int c, int r) { add_child_in(match_finder.arrays, q, c, r); }

void split_node(int old) {
  MatchFinderState& mf = match_finder;
  Node free_node = mf.free_node;
  split_in(mf.arrays, free_node, old, mf.current_position, mf.match_length, mf.match_position);
  mf.free_node = static_cast<std::int16_t>(free_node);
}

void insert_position() {
  MatchFinderState& mf = match_finder;
  Node free_node = mf.free_node;
  Node length = mf.match_length;
  Node pos = mf.match_position;
  insert_in(mf.arrays, free_node, mf.current_position, length, pos);
  mf.free_node = static_cast<std::int16_t>(free_node);
  mf.match_length = static_cast<int>(length);
  mf.match_position = static_cast<std::int16_t>(pos);
}

void delete_position() {
  MatchFinderState& mf = match_finder;
  Node free_node = mf.free_node;
  delete_in(mf.arrays, free_node, mf.current_position);
  mf.free_node = static_cast<std::int16_t>(free_node);
}

void advance_position(std::uint8_t show_progress) {
  MatchFinderState& mf = match_finder;
  --mf.lookahead_bytes;
  if (++mf.current_position == static_cast<int>(2 * DICT_SIZE)) {
    mf.lookahead_bytes += slide_window(show_progress);
    mf.current_position = DICT_SIZE;
  }
  delete_position();
  insert_position();
}

// The encode loop keeps the free list's head, current_position, match_length,
// match_position and lookahead_bytes in locals and stores them back at the end; the
// arrays are reached from one base.  Each pass advances one position; after a match is
// sent, an inner loop advances over its remaining positions without testing the loop
// condition or clipping the match length until the last.
void encode(std::uint8_t show_progress) {
  MatchFinderState& mf = match_finder;
  alloc_dictionary();
  init_dictionary();
  start_block_output();
  MatchFinderArrays* const a = mf.arrays;
  Node lookahead = static_cast<Node>(
      read_with_crc(a->text_window + DICT_SIZE, DICT_SIZE + MAX_MATCH, streams.source_stream));
  mf.current_position = DICT_SIZE;
  mf.match_length = 0;
  insert_position();
  Node free_node = mf.free_node;
  Node cur = DICT_SIZE;
  Node length = mf.match_length;
  Node pos = mf.match_position;
  if (length > lookahead) length = lookahead;

  // advance_position
  auto advance = [&]() __attribute__((always_inline)) {
    --lookahead;
    if (++cur == static_cast<Node>(2 * DICT_SIZE)) {
      lookahead += slide_window(show_progress);
      cur = DICT_SIZE;
    }
    delete_in(a, free_node, cur);
    insert_in(a, free_node, cur, length, pos);
  };
  while (lookahead > 0 && !codec.incompressible) {
    const Node last_length = length;
    const Node last_position = pos;
    advance();
    if (length > lookahead) length = lookahead;
    if (length > last_length || last_length < static_cast<Node>(MIN_MATCH)) {
      buffer_symbol(a->text_window[cur - 1], 0);
    } else {
      buffer_symbol(static_cast<unsigned>(last_length) + 253,
                    static_cast<unsigned>(cur - last_position - 2) & (DICT_SIZE - 1));
      // On to the first byte after the match, clipping the match length only at the end.
      for (Node k = last_length - 1; k > 0; --k) advance();
      if (length > lookahead) length = lookahead;
    }
  }
  mf.free_node = static_cast<std::int16_t>(free_node);
  mf.current_position = static_cast<std::int16_t>(cur);
  mf.match_length = static_cast<int>(length);
  mf.match_position = static_cast<std::int16_t>(pos);
  mf.lookahead_bytes = static_cast<int>(lookahead);
  finish_block_output();
}
