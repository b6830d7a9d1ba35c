// The match finder, the encode loop and the Encoder object.
// Invariants: every leaf in the trie is a dictionary position among the last 8,192 coded;
// the children of node q that continue with byte c hang in chain chain_of(q, c) and are
// told apart by their parent (which chain a child hangs in, and where, decides nothing:
// a node has one child per byte); an inner node has at least two children and depth at
// most 255; position holds, in leaf-number form, a position of a string below the node,
// recent except for nodes above a node that carries PROPAGATE_FLAG.  A position value p
// names dictionary position p when p < current position and p - 8192 otherwise.  Nothing is
// allocated per position.
// The input is taken in as a stream would be read: 8,448 bytes first, 8,192 at every
// slide of the dictionary; the packed bytes are kept fewer than the bytes taken in.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "lzh/encoder_internal.hpp"

namespace optmix::lzh {
namespace detail {

namespace {

// Node numbers and dictionary positions as they are held in registers: wide enough to index
// with no conversion.
using Node = std::intptr_t;

// The chain of the children of q that continue with byte c.
[[gnu::always_inline]] inline Node chain_of(Node q, Node c) { return q ^ (c << 7); }

// Empties the trie: roots of depth 1, no leaf in the trie, every inner node free, every
// chain empty; the dictionary all zeros.  Arrays that are `zero` (never written since they
// were allocated zeroed) need no clearing.  Returns the head of the free list.  Kept out
// of encode_stream: inlined there, it changed the coding loop's registers for the worse.
[[gnu::noinline]] Node init_dictionary(MatchFinder& a, bool zero, std::size_t input_size) {
  if (!zero) {
    std::memset(a.dictionary, 0, sizeof a.dictionary);
    for (int r = DICT_SIZE; r < CHAIN_LINK; ++r) a.entry[r].parent = 0;
    for (int h = CHAIN_LINK; h < TRIE_ENTRIES; ++h) a.entry[h].next = 0;
  }
  for (int c = 0; c < 256; ++c) {
    a.depth[ROOT_BASE + c] = 1;
    a.entry[ROOT_BASE + c].position = 0;
  }
  // The free list 1, 2, ..., 8191.  Each position inserted splits at most one edge, so a
  // stream takes at most one inner node more than its input has bytes: the list is linked
  // no further than that (a short input links a few nodes, not 8,191).
  const Node last = static_cast<Node>(std::min<std::size_t>(input_size + 1, DICT_SIZE - 1));
  for (Node node = 1; node < last; ++node) a.entry[node].next = static_cast<std::int16_t>(node + 1);
  a.entry[last].next = 0;
  return 1;
}

// The child of node q in chain h (that of q and the byte its string continues with), or 0.
[[gnu::always_inline]] inline Node find_child_in(MatchFinder* a, Node q, Node h) {
  TrieEntry* const e = a->entry;
  Node r = e[h].next;
  e[0].parent = static_cast<std::int16_t>(q);
  while (e[r].parent != q) r = e[r].next;
  return r;
}

// The child of node q whose string continues with byte c, or 0.
[[gnu::always_inline]] inline Node find_child(MatchFinder* a, Node q, Node c) {
  return find_child_in(a, q, CHAIN_LINK + chain_of(q, c));
}

// Puts r at the front of chain h (that of q and the byte r's string continues with) as a
// child of q.
[[gnu::always_inline]] inline void add_child_in(MatchFinder* a, Node q, Node h, Node r) {
  TrieEntry* const e = a->entry;
  const Node t = e[h].next;
  e[h].next = static_cast<std::int16_t>(r);
  e[r].next = static_cast<std::int16_t>(t);
  e[t].prev = static_cast<std::uint16_t>(r);
  e[r].prev = static_cast<std::uint16_t>(h);
  e[r].parent = static_cast<std::int16_t>(q);
  ++a->children[q];
}

// Puts node n where node old stands in old's chain, between old's neighbours; old's own
// links are left as they are.
[[gnu::always_inline]] inline void take_place_of(TrieEntry* e, Node n, Node old) {
  Node t = e[old].prev;
  e[n].prev = static_cast<std::uint16_t>(t);
  e[t].next = static_cast<std::int16_t>(n);
  t = e[old].next;
  e[n].next = static_cast<std::int16_t>(t);
  e[t].prev = static_cast<std::uint16_t>(n);
}

// Takes node n out of its chain; n's own links are left as they are.
[[gnu::always_inline]] inline void unlink(TrieEntry* e, Node n) {
  const Node before = e[n].prev;
  const Node after = e[n].next;
  e[before].next = static_cast<std::int16_t>(after);
  e[after].prev = static_cast<std::uint16_t>(before);
}

// Puts r at the front of the chain of (q, c) as a child of q.
[[gnu::always_inline]] inline void add_child(MatchFinder* a, Node q, Node c, Node r) {
  add_child_in(a, q, CHAIN_LINK + chain_of(q, c), r);
}

// Gives the string at `cur` a branch point inside the edge above node `old`, after
// `length` bytes shared with the string at `pos`: a new inner node (taken from the free
// list) with children old and cur.
[[gnu::always_inline]] inline void split_node(MatchFinder* a, Node& free_node, Node old, Node cur, Node length,
                                              Node pos) {
  TrieEntry* const e = a->entry;
  const Node fresh = free_node;
  free_node = e[fresh].next;
  a->children[fresh] = 0;
  take_place_of(e, fresh, old);
  e[fresh].parent = e[old].parent;
  a->depth[fresh] = static_cast<std::uint8_t>(length);
  e[fresh].position = static_cast<std::uint16_t>(cur);
  add_child(a, fresh, a->dictionary[pos + length], old);
  add_child(a, fresh, a->dictionary[cur + length], cur);
}

// The first index i in [from, limit) with here[i] != there[i], or limit.  Reads 8 bytes
// at a time, possibly up to 7 bytes past limit (inside the dictionary and its slack).
[[gnu::always_inline]] inline Node first_difference(const std::uint8_t* here, const std::uint8_t* there, Node from,
                                                    Node limit) {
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

// Adds the leaf `cur` and leaves the longest match in `length` (up to 256) and `pos`,
// which hold the previous match on entry: it starts below that match when length >= 4.
[[gnu::always_inline]] inline void insert_position(MatchFinder* a, Node& free_node, const Node cur, Node& length,
                                                   Node& pos) {
  TrieEntry* const e = a->entry;
  const std::uint8_t* text = a->dictionary;
  Node q;
  Node r;

  if (length >= 4) {
    // Case A: the string here shares at least length - 1 bytes with the one at
    // pos + 1; start from that string's leaf.
    --length;
    r = (pos + 1) | ROOT_BASE;
    while (e[r].parent == 0) r = e[r].next;
    q = e[r].parent;
    while (a->depth[q] >= length) {
      r = q;
      q = e[q].parent;
    }
    Node t = q;
    while (e[t].position & PROPAGATE_FLAG) {
      e[t].position = static_cast<std::uint16_t>(cur);
      t = e[t].parent;
    }
    if (t < ROOT_BASE) e[t].position = static_cast<std::uint16_t>(cur | PROPAGATE_FLAG);
  } else {
    // Case B: from the root of the first byte.
    q = ROOT_BASE + text[cur];
    const Node h = CHAIN_LINK + chain_of(q, text[cur + 1]);
    r = find_child_in(a, q, h);
    if (r == 0) {
      add_child_in(a, q, h, cur);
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
      limit = a->depth[r];
      pos = e[r].position & ~PROPAGATE_FLAG;
    }
    if (pos >= cur) pos -= DICT_SIZE;
    if (length < limit) {
      length = first_difference(here, text + pos, length, limit);
      if (length < limit) {
        split_node(a, free_node, r, cur, length, pos);
        return;
      }
    }
    if (length >= static_cast<Node>(MAX_MATCH)) break;
    e[r].position = static_cast<std::uint16_t>(cur);
    q = r;
    const Node h = CHAIN_LINK + chain_of(q, here[length]);
    r = find_child_in(a, q, h);
    if (r == 0) {
      add_child_in(a, q, h, cur);
      return;
    }
    ++length;
  }

  // A full 256-byte match: the new leaf takes the old leaf r's place.
  take_place_of(e, cur, r);
  e[cur].parent = static_cast<std::int16_t>(q);
  e[r].parent = 0;
  e[r].next = static_cast<std::int16_t>(cur);
}

// Removes the leaf `cur` (the string 8,192 positions back), dissolving its parent when
// that keeps a single child.
[[gnu::always_inline]] inline void delete_position(MatchFinder* a, Node& free_node, const Node cur) {
  TrieEntry* const e = a->entry;
  auto adjusted = [cur](Node p) { return p >= cur ? p - static_cast<Node>(DICT_SIZE) : p; };

  if (e[cur].parent == 0) return;
  unlink(e, cur);
  const Node r = e[cur].parent;
  e[cur].parent = 0;
  if (r >= ROOT_BASE) return;
  if (--a->children[r] > 1) return;

  // r keeps a single child: dissolve it, passing its position up first.
  Node t = adjusted(e[r].position & ~PROPAGATE_FLAG);
  Node s = t;
  Node q = e[r].parent;
  Node u;
  while ((u = e[q].position) & PROPAGATE_FLAG) {
    u = adjusted(u & ~PROPAGATE_FLAG);
    if (u > s) s = u;
    e[q].position = static_cast<std::uint16_t>(s | ROOT_BASE);
    q = e[q].parent;
  }
  if (q < ROOT_BASE) {
    u = adjusted(u);
    if (u > s) s = u;
    e[q].position = static_cast<std::uint16_t>(s | ROOT_BASE | PROPAGATE_FLAG);
  }
  s = find_child(a, r, a->dictionary[t + a->depth[r]]);
  unlink(e, s);
  take_place_of(e, s, r);
  e[s].parent = e[r].parent;
  e[r].parent = 0;
  e[r].next = static_cast<std::int16_t>(free_node);
  free_node = r;
}

// The input as the encode loop takes it in: the bytes not yet in the dictionary.
struct InputFeed {
  std::span<const std::uint8_t> input;
  std::size_t taken = 0;  // bytes taken in so far

  // Copies up to `count` more bytes to `to`; returns how many.
  std::size_t take(std::uint8_t* to, std::size_t count) {
    const std::size_t left = input.size() - taken;
    const std::size_t n = left < count ? left : count;
    if (n != 0) std::memcpy(to, input.data() + taken, n);
    taken += n;
    return n;
  }
};

// Slides the dictionary when the position reached 16384: the last 8,448 bytes move to the
// front and up to 8,192 more are taken in behind them.  Returns the bytes taken in.
[[gnu::noinline]] Node slide_dictionary(EncoderState& state, InputFeed& feed, bool give_up) {
  std::uint8_t* text = state.finder.dictionary;
  std::memmove(text, text + DICT_SIZE, DICT_SIZE + MAX_MATCH);
  const std::size_t got = feed.take(text + DICT_SIZE + MAX_MATCH, DICT_SIZE);
  if (give_up) state.coder.out.limit = feed.taken;
  if (state.coder.progress != nullptr) state.coder.progress->dictionary_slid();
  return static_cast<Node>(got);
}

}  // namespace

// The encode loop keeps the free list's head, the current position, the match and the
// end of the data in locals; the arrays are reached from one base.
EncodeStatus encode_stream(EncoderState& state, std::span<const std::uint8_t> input, std::vector<std::uint8_t>& packed,
                           EncodeProgress* progress, bool give_up_when_larger) {
  MatchFinder* const a = &state.finder;
  BlockCoder& bc = state.coder;
  Node free_node = init_dictionary(*a, state.zero, input.size());
  state.zero = false;
  bc.progress = progress;
  start_block_output(bc);
  InputFeed feed{input};
  const auto first = static_cast<Node>(feed.take(a->dictionary + DICT_SIZE, FIRST_FILL));
  bc.out.limit = give_up_when_larger ? feed.taken : SIZE_MAX;
  // Given up, the packed bytes stay fewer than the input's: room for them all at once.
  if (give_up_when_larger) reserve_output(bc, input.size() + 8);
  const bool give_up = give_up_when_larger;

  Node cur = DICT_SIZE;
  // The bytes ahead of the position are data_end - cur: counting them needs no work per
  // position, only at a slide.
  Node data_end = cur + first;
  Node length = 0;
  Node pos = 0;
  insert_position(a, free_node, cur, length, pos);
  if (length > first) length = first;

  // Advances one position: slides the dictionary at its end, removes the string 8,192
  // positions back and inserts the one here.
  auto advance = [&]() __attribute__((always_inline)) {
    if (++cur == 2 * static_cast<Node>(DICT_SIZE)) [[unlikely]] {
      data_end += slide_dictionary(state, feed, give_up) - static_cast<Node>(DICT_SIZE);
      cur = DICT_SIZE;
    }
    delete_position(a, free_node, cur);
    insert_position(a, free_node, cur, length, pos);
  };
  // Each pass advances one position: the search there decides between a literal here and
  // the match found at the position before.  After a match is sent, an inner loop
  // advances over its other positions without a decision, clipping the match length to
  // the bytes left only after the last of them.
  while (data_end > cur && !bc.out.full) {
    const Node last_length = length;
    const Node last_position = pos;
    advance();
    if (length > data_end - cur) length = data_end - cur;
    if (length > last_length || last_length < static_cast<Node>(MIN_MATCH)) {
      buffer_symbol(bc, a->dictionary[cur - 1], 0);
    } else {
      buffer_symbol(bc, static_cast<unsigned>(last_length) + 253,
                    static_cast<unsigned>(cur - last_position - 2) & (DICT_SIZE - 1));
      for (Node k = last_length - 1; k > 0; --k) advance();
      if (length > data_end - cur) length = data_end - cur;
    }
  }
  finish_block_output(bc);
  packed.assign(bc.out.data, bc.out.data + bc.out.size);
  bc.progress = nullptr;
  return bc.out.full ? EncodeStatus::incompressible : EncodeStatus::packed;
}

}  // namespace detail

// The state is allocated zeroed, by the system's fresh pages rather than by writing
// them: the first stream of an Encoder then clears nothing (a run packs one module).
struct Encoder::State : detail::EncoderState {
  static void* operator new(std::size_t bytes, const std::nothrow_t&) noexcept { return std::calloc(1, bytes); }
  static void operator delete(void* p) noexcept { std::free(p); }
};

Encoder::Encoder() = default;
Encoder::~Encoder() = default;
Encoder::Encoder(Encoder&&) noexcept = default;
Encoder& Encoder::operator=(Encoder&&) noexcept = default;

EncodeStatus Encoder::encode(std::span<const std::uint8_t> input, std::vector<std::uint8_t>& packed,
                             EncodeProgress* progress, bool give_up_when_larger) {
  if (state_ == nullptr) {
    state_.reset(new (std::nothrow) State);
    if (state_ == nullptr) {
      packed.clear();
      return EncodeStatus::out_of_memory;
    }
    state_->zero = true;
  }
  try {
    return detail::encode_stream(*state_, input, packed, progress, give_up_when_larger);
  } catch (const std::bad_alloc&) {
    packed.clear();
    return EncodeStatus::out_of_memory;
  }
}

}  // namespace optmix::lzh
