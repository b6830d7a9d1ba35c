// The -lh5- decoder and the Decoder object.  The packed data is untrusted: every
// code-length set is checked before a table is built from it (no length above 16; the
// code space filled exactly, or not at all), single-form symbols are checked against
// their alphabets, lengths past an alphabet are read but never stored, a tree walk never
// takes more steps than a 16-bit code needs, and nothing outside the packed bytes is
// read (zero bits follow them).  Output byte k of a stream lands right after the history
// of the 8,192 bytes before it (zeros before the stream's first byte), so a match copies
// from plain memory; the history moves to the front of the buffer after every piece.  A
// sound stream never needs bits past its packed data: the first literal or match that
// does (its block header and distance counted) is not produced, and the stream ends
// there.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>

#include "lzh/decoder_internal.hpp"

// The item loop has a second copy for x86 processors with BMI2, chosen at run time.
#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__)
#define OPTMIX_LZH_BMI2 1
#else
#define OPTMIX_LZH_BMI2 0
#endif

namespace optmix::lzh {
namespace detail {

namespace {

// Walks the overflow tree from table value v (at or above the alphabet) by the bits of
// `next_bits` (the next 16 bits of the stream) after the first table_bits.  Returns the symbol, or -1 when
// the walk leaves the tree or needs more than 16 bits: only a table left over from another
// code (an all-zero set in damaged data) leads there.
[[gnu::noinline]] int walk_tree(const DecoderTables& t, unsigned v, unsigned next_bits, unsigned table_bits,
                                unsigned alphabet) {
  unsigned bit = 1u << (15 - table_bits);
  do {
    if (bit == 0 || v >= TREE_NODES) return -1;
    v = (next_bits & bit) ? t.tree_right[v] : t.tree_left[v];
    bit >>= 1;
  } while (v >= alphabet);
  return static_cast<int>(v);
}

// The symbol that the 16 `next_bits` start with, or -1 (see walk_tree).
inline int lookup_symbol(const DecoderTables& t, unsigned next_bits, const std::uint16_t* table, unsigned table_bits,
                         unsigned alphabet) {
  const unsigned v = table[next_bits >> (16 - table_bits)] >> 4;
  if (v < alphabet) return static_cast<int>(v);
  return walk_tree(t, v, next_bits, table_bits, alphabet);
}

// At least n (up to 56) bits held.
inline void ensure_bits(BitInput& in, int n) {
  if (in.count < n) in.refill();
}

// table[0 .. n - 1] = value: eight entries per store where it can, then four, two, one.
inline void fill_entries(std::uint16_t* table, unsigned n, std::uint16_t value) {
  const std::uint64_t four = value * 0x0001000100010001ull;
  const std::uint64_t eight[2] = {four, four};
  unsigned i = 0;
  for (; i + 8 <= n; i += 8) std::memcpy(table + i, eight, 16);
  if (i + 4 <= n) {
    std::memcpy(table + i, &four, 8);
    i += 4;
  }
  for (; i < n; ++i) table[i] = value;
}

}  // namespace

void start_stream(DecoderState& s, std::span<const std::uint8_t> packed) {
  std::memset(&s.tables, 0, sizeof s.tables);
  std::memset(s.buffer, 0, DICT_SIZE);
  s.in.start(packed);
  s.block_left = 0;
  s.checked = false;
#if OPTMIX_LZH_BMI2
  s.bmi2 = __builtin_cpu_supports("bmi2");
#endif
}

bool build_table(DecoderTables& t, unsigned nchar, const std::uint8_t* lengths, unsigned table_bits,
                 std::uint16_t* table) {
  unsigned count[MAX_CODE_BITS + 1] = {};
  for (unsigned i = 0; i < nchar; ++i) {
    if (lengths[i] > MAX_CODE_BITS) return false;
    ++count[lengths[i]];
  }
  std::uint32_t total = 0;
  for (unsigned i = 1; i <= MAX_CODE_BITS; ++i) total += count[i] << (16 - i);
  const unsigned entries = 1u << table_bits;
  if (total == 0) {
    // The table stays; the lengths its symbols are read with are now 0.
    for (unsigned i = 0; i < entries; ++i) table[i] = static_cast<std::uint16_t>(table[i] & ~0xFu);
    return true;
  }
  if (total != 0x10000) return false;

  std::uint16_t start[MAX_CODE_BITS + 2];
  std::uint16_t weight[MAX_CODE_BITS + 1];
  start[1] = 0;
  for (unsigned i = 1; i <= MAX_CODE_BITS; ++i)
    start[i + 1] = static_cast<std::uint16_t>(start[i] + (count[i] << (16 - i)));
  const unsigned shift = 16 - table_bits;
  for (unsigned i = 1; i <= table_bits; ++i) {
    start[i] = static_cast<std::uint16_t>(start[i] >> shift);
    weight[i] = static_cast<std::uint16_t>(1u << (table_bits - i));
  }
  for (unsigned i = table_bits + 1; i <= MAX_CODE_BITS; ++i) weight[i] = static_cast<std::uint16_t>(1u << (16 - i));

  const unsigned first_long = start[table_bits + 1] >> shift;
  if (first_long != 0) {
    for (unsigned i = first_long; i < entries; ++i) table[i] = 0;
  }

  std::uint16_t* left = t.tree_left;
  std::uint16_t* right = t.tree_right;
  unsigned avail = nchar;
  const unsigned mask = 1u << (15 - table_bits);
  for (unsigned ch = 0; ch < nchar; ++ch) {
    const unsigned len = lengths[ch];
    if (len == 0) continue;
    const unsigned next = static_cast<std::uint16_t>(start[len] + weight[len]);
    if (len <= table_bits) {
      fill_entries(table + start[len], next - start[len], table_entry(ch, len));
    } else {
      unsigned k = start[len];
      // The table entry leads to the tree; then one tree level per bit past the table.
      std::uint16_t* slot = &table[k >> shift];
      if (*slot == 0) {
        left[avail] = right[avail] = 0;
        *slot = table_entry(avail++, 0);
      }
      std::uint16_t* entry = (k & mask) ? &right[*slot >> 4] : &left[*slot >> 4];
      k = (k << 1) & 0xFFFF;
      for (unsigned m = len - table_bits - 1; m > 0; --m) {
        if (*entry == 0) {
          left[avail] = right[avail] = 0;
          *entry = static_cast<std::uint16_t>(avail++);
        }
        entry = (k & mask) ? &right[*entry] : &left[*entry];
        k = (k << 1) & 0xFFFF;
      }
      *entry = static_cast<std::uint16_t>(ch);
    }
    start[len] = static_cast<std::uint16_t>(next);
  }
  return true;
}

bool read_small_lengths(DecoderState& s, unsigned nn, unsigned count_bits, int special) {
  // The bit input in a local (stores to the lengths could alias it), stored back on return.
  BitInput in = s.in;
  struct StoreBack {
    BitInput& to;
    const BitInput& from;
    ~StoreBack() { to = from; }
  } store_back{s.in, in};
  DecoderTables& t = s.tables;
  std::uint8_t* len = t.small_len;
  const unsigned n = in.get(count_bits);
  if (n == 0) {
    const unsigned c = in.get(count_bits);
    if (c >= nn) return false;
    std::memset(len, 0, nn);
    fill_entries(t.small_table, SMALL_TABLE_ENTRIES, table_entry(c, 0));
    return true;
  }
  unsigned i = 0;
  while (i < n) {
    ensure_bits(in, 32);
    const unsigned next_bits = in.peek(16);
    unsigned c = next_bits >> 13;
    if (c == 7) {
      unsigned bit = 1u << 12;
      while (next_bits & bit) {
        bit >>= 1;
        ++c;
      }
    }
    in.consume(c < 7 ? 3 : c - 3);
    if (i < nn) len[i] = static_cast<std::uint8_t>(c);
    ++i;
    if (static_cast<int>(i) == special) {
      for (unsigned zeros = in.get(2); zeros > 0; --zeros, ++i) {
        if (i < nn) len[i] = 0;
      }
    }
  }
  for (; i < nn; ++i) len[i] = 0;
  return build_table(t, nn, len, SMALL_TABLE_BITS, t.small_table);
}

bool read_litlen_lengths(DecoderState& s) {
  BitInput in = s.in;
  struct StoreBack {
    BitInput& to;
    const BitInput& from;
    ~StoreBack() { to = from; }
  } store_back{s.in, in};
  DecoderTables& t = s.tables;
  std::uint8_t* len = t.litlen_len;
  const unsigned n = in.get(LITLEN_COUNT_BITS);
  if (n == 0) {
    const unsigned c = in.get(LITLEN_COUNT_BITS);
    if (c >= LITLEN_SYMBOLS) return false;
    std::memset(len, 0, LITLEN_SYMBOLS);
    fill_entries(t.litlen_table, LITLEN_TABLE_ENTRIES, table_entry(c, 0));
    return true;
  }
  unsigned i = 0;
  while (i < n) {
    // A pre-code symbol.
    ensure_bits(in, 32);
    const int symbol = lookup_symbol(t, in.peek(16), t.small_table, SMALL_TABLE_BITS, PRE_SYMBOLS);
    if (symbol < 0) return false;
    const auto c = static_cast<unsigned>(symbol);
    in.consume(t.small_len[c]);
    if (c <= 2) {
      unsigned run = c == 0 ? 1 : c == 1 ? in.get(4) + 3 : in.get(9) + 20;
      for (; run > 0; --run, ++i) {
        if (i < LITLEN_SYMBOLS) len[i] = 0;
      }
    } else {
      if (i < LITLEN_SYMBOLS) len[i] = static_cast<std::uint8_t>(c - 2);
      ++i;
    }
  }
  for (; i < LITLEN_SYMBOLS; ++i) len[i] = 0;
  return build_table(t, LITLEN_SYMBOLS, len, LITLEN_TABLE_BITS, t.litlen_table);
}

void make_distance_steps(DecoderTables& t) {
  // A symbol whose code of len (1..8) bits is in the table fills an aligned run of
  // 2^(8 - len) entries that share one step; other entries are taken one at a time.
  for (unsigned i = 0; i < SMALL_TABLE_ENTRIES;) {
    const unsigned e = t.small_table[i];
    const unsigned j = e >> 4;
    if (j >= DIST_SYMBOLS) {
      t.distance_steps[i++] = DISTANCE_VIA_TREE;
      continue;
    }
    // The code's len bits, then `extra` bits: together the top `total` bits of the
    // stream, (code << extra) + extra bits, from which the code's part is taken away.
    const unsigned len = e & 15;
    const unsigned extra = j > 1 ? j - 1 : 0;
    const unsigned total = len + extra;
    const std::int64_t base = j > 1 ? std::int64_t{1} << (j - 1) : j;
    const std::int64_t code = len == 0 ? 0 : i >> (SMALL_TABLE_BITS - len);
    const std::int64_t add = base - (code << extra);
    const std::uint64_t step = static_cast<std::uint64_t>(add) << 32 | total << 8 | (63 - total);
    const unsigned run = len == 0 ? 1 : 1u << (SMALL_TABLE_BITS - len);
    for (const unsigned end = i + run; i < end; ++i) t.distance_steps[i] = step;
  }
}

bool read_block_header(DecoderState& s) {
  const unsigned items = s.in.get(16);
  s.block_left = items == 0 ? 0x10000 : items;
  if (!read_small_lengths(s, PRE_SYMBOLS, PRE_COUNT_BITS, 3) || !read_litlen_lengths(s) ||
      !read_small_lengths(s, DIST_SYMBOLS, DIST_COUNT_BITS, -1))
    return false;
  make_distance_steps(s.tables);
  return true;
}

int next_litlen(DecoderState& s) {
  if (s.block_left == 0 && !read_block_header(s)) return -1;
  --s.block_left;
  ensure_bits(s.in, 32);
  const DecoderTables& t = s.tables;
  const int c = lookup_symbol(t, s.in.peek(16), t.litlen_table, LITLEN_TABLE_BITS, LITLEN_SYMBOLS);
  if (c >= 0) s.in.consume(t.litlen_len[c]);
  return c;
}

int next_distance(DecoderState& s) {
  ensure_bits(s.in, 32);
  const DecoderTables& t = s.tables;
  const int j = lookup_symbol(t, s.in.peek(16), t.small_table, SMALL_TABLE_BITS, DIST_SYMBOLS);
  if (j < 0) return -1;
  s.in.consume(t.small_len[j]);
  if (j <= 1) return j;
  return static_cast<int>((1u << (j - 1)) + s.in.get(static_cast<unsigned>(j - 1)));
}

namespace {

// How a run of items ended.
enum class ItemsEnd {
  limit,      // the piece is full (or the stream's bytes are all produced)
  header,     // the block is used up: a header comes next
  data_end,   // the unchecked form: fewer than 8 packed bytes left to load
  ran_out,    // an item needed bits past the packed data; it was not produced
  bad_table,  // a tree walk left its tree
};

// The most bits one item takes: a literal/length code, a distance code and 12 extra bits.
constexpr int ITEM_BITS = 16 + 16 + 12;

// Copies the n-byte match at distance d (1..8192) back to `out`.  May write up to 15
// bytes past out + n; reads only bytes before out or already written by itself.
[[gnu::always_inline]] inline void copy_match(std::uint8_t* out, unsigned d, unsigned n) {
  const std::uint8_t* src = out - d;
  if (d >= 16) {
    unsigned i = 0;
    do {
      std::uint8_t chunk[16];
      std::memcpy(chunk, src + i, 16);
      std::memcpy(out + i, chunk, 16);
      i += 16;
    } while (i < n);
  } else if (d >= 8) {
    unsigned i = 0;
    do {
      std::uint64_t chunk;
      std::memcpy(&chunk, src + i, 8);
      std::memcpy(out + i, &chunk, 8);
      i += 8;
    } while (i < n);
  } else {
    for (unsigned i = 0; i < n; ++i) out[i] = src[i];
  }
}

// Decodes items into `out` while out < limit and the block lasts.  With EXACT a match is
// cut at `end`; without, every match that starts below limit ends by `end`.  The bit
// state is held in locals and topped up to at least 44 bits (a whole item) before each
// item.  In the unchecked form (CHECKED false) every top-up is one 8-byte load inside
// the packed data, so no bit past it is ever held and no item can run out; when fewer
// than 8 bytes are left to load it hands over to the checked form, which tops up byte by
// byte (zeros past the data) and checks after every item whether it ended past the data.
// The decoder's hot loop, kept in one piece for speed.
template <bool CHECKED, bool EXACT>
[[gnu::always_inline]] inline ItemsEnd decode_items_in(  // NOLINT(readability-function-cognitive-complexity)
    DecoderState& s, std::uint8_t*& out_ref, std::uint8_t* const limit, std::uint8_t* const end) {
  BitInput& in = s.in;
  const DecoderTables& t = s.tables;
  const std::uint8_t* const data = in.data;
  const std::size_t size = in.size;
  const std::uint64_t data_bits = 8 * static_cast<std::uint64_t>(size);
  // An 8-byte load may start below fast_end (nowhere when fewer than 8 bytes).
  const std::size_t fast_end = size >= 8 ? size - 7 : 0;
  std::uint64_t bits = in.bits;
  int count = in.count;
  std::size_t next = in.next;
  unsigned left = s.block_left;
  std::uint8_t* out = out_ref;
  ItemsEnd result = ItemsEnd::limit;

  auto consume = [&](unsigned n) {
    bits <<= n;
    count -= static_cast<int>(n);
  };
  auto past_data = [&]() { return 8 * static_cast<std::uint64_t>(next) - static_cast<unsigned>(count) > data_bits; };

  while (out < limit) {
    if (left == 0) {
      result = ItemsEnd::header;
      break;
    }
    if (count < ITEM_BITS) {
      if (next < fast_end) [[likely]] {
        std::uint64_t word;
        std::memcpy(&word, data + next, 8);
        bits |= __builtin_bswap64(word) >> count;
        next += static_cast<unsigned>(63 - count) >> 3;
        count |= 56;
      } else if constexpr (!CHECKED) {
        result = ItemsEnd::data_end;
        break;
      } else {
        while (count <= 56) {
          const std::uint64_t byte = next < size ? data[next] : 0;
          bits |= byte << (56 - count);
          ++next;
          count += 8;
        }
      }
    }
    --left;
    unsigned e = t.litlen_table[bits >> (64 - LITLEN_TABLE_BITS)];
    if (e < (256u << 4)) [[likely]] {
      consume(e & 15);
      if (CHECKED && past_data()) {
        result = ItemsEnd::ran_out;
        break;
      }
      *out++ = static_cast<std::uint8_t>(e >> 4);
      continue;
    }
    unsigned c;
    if (e < (LITLEN_SYMBOLS << 4)) [[likely]] {
      c = e >> 4;
      consume(e & 15);
    } else {
      const int w = walk_tree(t, e >> 4, static_cast<unsigned>(bits >> 48), LITLEN_TABLE_BITS, LITLEN_SYMBOLS);
      if (w < 0) {
        result = ItemsEnd::bad_table;
        break;
      }
      c = static_cast<unsigned>(w);
      consume(t.litlen_len[c]);
      if (c < 256) {
        if (CHECKED && past_data()) {
          result = ItemsEnd::ran_out;
          break;
        }
        *out++ = static_cast<std::uint8_t>(c);
        continue;
      }
    }

    // The distance: its code, then j - 1 extra bits (the distance code: distance - 1).
    e = t.small_table[bits >> (64 - SMALL_TABLE_BITS)];
    unsigned j;
    if (e < (DIST_SYMBOLS << 4)) [[likely]] {
      j = e >> 4;
      consume(e & 15);
    } else {
      const int w = walk_tree(t, e >> 4, static_cast<unsigned>(bits >> 48), SMALL_TABLE_BITS, DIST_SYMBOLS);
      if (w < 0) {
        result = ItemsEnd::bad_table;
        break;
      }
      j = static_cast<unsigned>(w);
      consume(t.small_len[j]);
    }
    unsigned distance = j;
    if (j > 1) {
      distance = (1u << (j - 1)) + static_cast<unsigned>(bits >> (65 - j));
      consume(j - 1);
    }
    if (CHECKED && past_data()) {
      result = ItemsEnd::ran_out;
      break;
    }
    unsigned n = c - 253;
    if constexpr (EXACT) {
      const auto room = static_cast<std::size_t>(end - out);
      if (n > room) n = static_cast<unsigned>(room);
    }
    copy_match(out, distance + 1, n);
    out += n;
  }
  in.bits = bits;
  in.count = count;
  in.next = next;
  s.block_left = left;
  out_ref = out;
  return result;
}

// The usual case, unchecked and far from the stream's end, in stretches: a stretch is as
// many items as the block, the piece and the packed data all have room for (a top-up
// moves on at most 7 bytes), so that within it no item checks any of them: the stretch
// ends where its items would end if all were literals, which each match moves on by its
// extra bytes, and at the piece's limit.  A top-up loads the eight bytes where the
// consumed bits end, 57 bits or more, before every item that does not follow a literal
// in the table: such a literal takes at most 12 bits, so the item after it still has
// its 44, and after two of them a third literal in the table still has its 12.  Tree
// walks are taken in line (rare).  Returns `limit`, `header`, `bad_table`, or `data_end`
// when too few packed bytes are left for a stretch (the item loop above takes those).
// The decoder's hottest loop, kept in one piece for speed.
[[gnu::always_inline]] inline ItemsEnd fast_items_in(  // NOLINT(readability-function-cognitive-complexity)
    DecoderState& s, std::uint8_t*& out_ref, std::uint8_t* const limit) {
  BitInput& in = s.in;
  const DecoderTables& t = s.tables;
  const std::uint8_t* const data = in.data;
  const std::size_t fast_end = in.size >= 8 ? in.size - 7 : 0;
  // The bits in hand are those of the eight bytes from `at` on, less the first `shift`
  // consumed: a top-up moves `at` on by the whole bytes consumed and loads again.
  std::uint64_t bits = in.bits;
  const std::uint64_t consumed = 8 * static_cast<std::uint64_t>(in.next) - static_cast<unsigned>(in.count);
  std::size_t at = static_cast<std::size_t>(consumed >> 3);
  unsigned shift = static_cast<unsigned>(consumed & 7);
  std::size_t left = s.block_left;
  std::uint8_t* out = out_ref;
  ItemsEnd result;
  bool loaded = false;  // `bits` came from a load at `at` (else they are the bit input's)

  auto consume = [&](unsigned n) {
    bits <<= n;
    shift += n;
  };
  for (;;) {
    const std::size_t first_load = at + (shift >> 3);
    std::size_t k = left;
    const std::size_t room = out < limit ? static_cast<std::size_t>(limit - out) : 0;
    const std::size_t loads = first_load < fast_end ? (fast_end - first_load) / 7 : 0;
    k = std::min(k, std::min(room, loads));
    if (k == 0) {
      result = left == 0 ? ItemsEnd::header : room == 0 ? ItemsEnd::limit : ItemsEnd::data_end;
      break;
    }
    // Bytes past one per item that the stretch's matches produced: the stretch ends at
    // `stop`, k items (k + extra bytes) from where it began, or at the limit.
    std::uint8_t* const begin = out;
    std::size_t extra = 0;
    std::uint8_t* stop = out + k;
    bool bad = false;
    loaded = true;
    do {
      at += shift >> 3;
      shift &= 7;
      std::uint64_t word;
      std::memcpy(&word, data + at, 8);
      bits = __builtin_bswap64(word) << shift;
      unsigned e = t.litlen_table[bits >> (64 - LITLEN_TABLE_BITS)];
      if (e < (256u << 4)) {
        consume(e & 15);
        *out++ = static_cast<std::uint8_t>(e >> 4);
        if (out == stop) break;
        e = t.litlen_table[bits >> (64 - LITLEN_TABLE_BITS)];
        if (e < (256u << 4)) {
          consume(e & 15);
          *out++ = static_cast<std::uint8_t>(e >> 4);
          if (out == stop) break;
          // At least 32 bits are left: a third literal in the table needs no top-up.
          e = t.litlen_table[bits >> (64 - LITLEN_TABLE_BITS)];
          if (e < (256u << 4)) {
            consume(e & 15);
            *out++ = static_cast<std::uint8_t>(e >> 4);
          }
          continue;
        }
      }
      // Not a literal in the table; at least 44 bits are held.
      unsigned c = e >> 4;
      if (e < (LITLEN_SYMBOLS << 4)) [[likely]] {
        consume(e & 15);
      } else {
        const int w = walk_tree(t, c, static_cast<unsigned>(bits >> 48), LITLEN_TABLE_BITS, LITLEN_SYMBOLS);
        if (w < 0) {
          bad = true;
          break;
        }
        c = static_cast<unsigned>(w);
        consume(t.litlen_len[c]);
        if (c < 256) {
          *out++ = static_cast<std::uint8_t>(c);
          continue;
        }
      }
      const std::uint64_t step = t.distance_steps[bits >> (64 - SMALL_TABLE_BITS)];
      unsigned distance;
      if (!(step & DISTANCE_VIA_TREE)) [[likely]] {
        distance = static_cast<unsigned>((bits >> 1 >> (step & 63)) + (step >> 32));
        consume((step >> 8) & 31);
      } else {
        const int w = walk_tree(t, t.small_table[bits >> (64 - SMALL_TABLE_BITS)] >> 4,
                                static_cast<unsigned>(bits >> 48), SMALL_TABLE_BITS, DIST_SYMBOLS);
        if (w < 0) {
          bad = true;
          break;
        }
        const auto j = static_cast<unsigned>(w);
        consume(t.small_len[j]);
        distance = j;
        if (j > 1) {
          distance = (1u << (j - 1)) + static_cast<unsigned>(bits >> (65 - j));
          consume(j - 1);
        }
      }
      const unsigned n = c - 253;
      copy_match(out, distance + 1, n);
      out += n;
      extra += n - 1;
      stop = begin + std::min(k + extra, room);
    } while (out < stop);
    // The items taken: one per byte, less the matches' extra bytes.
    const auto taken = static_cast<std::size_t>(out - begin) - extra;
    left = left - taken;
    if (bad) {
      result = ItemsEnd::bad_table;
      break;
    }
  }
  // Back to the bit input's form: `bits` holds the 64 - shift bits after those consumed
  // (zeros below them), which end with byte at + 8.  With nothing loaded it is unchanged.
  if (loaded) {
    in.bits = bits;
    in.count = static_cast<int>(64 - shift);
    in.next = at + 8;
  }
  s.block_left = static_cast<unsigned>(left);
  out_ref = out;
  return result;
}

// The loop out of line, so that it has the registers to itself; a second copy for
// processors with the BMI2 shifts, which need no count register.
template <bool CHECKED, bool EXACT>
[[gnu::noinline]] ItemsEnd decode_items_plain(DecoderState& s, std::uint8_t*& out, std::uint8_t* limit,
                                              std::uint8_t* end) {
  return decode_items_in<CHECKED, EXACT>(s, out, limit, end);
}
#if OPTMIX_LZH_BMI2
template <bool CHECKED, bool EXACT>
[[gnu::noinline, gnu::target("bmi2")]] ItemsEnd decode_items_bmi2(DecoderState& s, std::uint8_t*& out,
                                                                  std::uint8_t* limit, std::uint8_t* end) {
  return decode_items_in<CHECKED, EXACT>(s, out, limit, end);
}
#endif

[[gnu::noinline]] ItemsEnd fast_items_plain(DecoderState& s, std::uint8_t*& out, std::uint8_t* limit) {
  return fast_items_in(s, out, limit);
}
#if OPTMIX_LZH_BMI2
[[gnu::noinline, gnu::target("bmi2")]] ItemsEnd fast_items_bmi2(DecoderState& s, std::uint8_t*& out,
                                                                std::uint8_t* limit) {
  return fast_items_in(s, out, limit);
}
#endif

// The unchecked, inexact form: stretches first, then item by item near the data's end.
ItemsEnd fast_items(DecoderState& s, std::uint8_t*& out, std::uint8_t* limit) {
#if OPTMIX_LZH_BMI2
  if (s.bmi2) return fast_items_bmi2(s, out, limit);
#endif
  return fast_items_plain(s, out, limit);
}

template <bool CHECKED, bool EXACT>
ItemsEnd decode_items(DecoderState& s, std::uint8_t*& out, std::uint8_t* limit, std::uint8_t* end) {
#if OPTMIX_LZH_BMI2
  if (s.bmi2) return decode_items_bmi2<CHECKED, EXACT>(s, out, limit, end);
#endif
  return decode_items_plain<CHECKED, EXACT>(s, out, limit, end);
}

// Items into `out` up to `limit`, matches cut at `end`: the exact form only where a
// match could reach past `end`.
ItemsEnd run_items(DecoderState& s, std::uint8_t*& out, std::uint8_t* limit, std::uint8_t* end) {
  constexpr auto MATCH = static_cast<std::ptrdiff_t>(MAX_MATCH);
  if (!s.checked && end - out > MATCH) {
    std::uint8_t* const inexact_limit = end - limit >= MATCH ? limit : end - MATCH;
    const ItemsEnd how = fast_items(s, out, inexact_limit);
    if (how != ItemsEnd::data_end) return how;
  }
  if (end - limit >= MATCH) {
    return s.checked ? decode_items<true, false>(s, out, limit, end) : decode_items<false, false>(s, out, limit, end);
  }
  if (end - out > MATCH) {  // far from `end` first
    std::uint8_t* const safe = end - MATCH;
    return s.checked ? decode_items<true, false>(s, out, safe, end) : decode_items<false, false>(s, out, safe, end);
  }
  return s.checked ? decode_items<true, true>(s, out, limit, end) : decode_items<false, true>(s, out, limit, end);
}

}  // namespace

DecodeStatus decode_stream(DecoderState& s, std::uint64_t original_size, ByteSink& sink) {
  std::uint8_t* const start = s.buffer + DICT_SIZE;
  std::uint64_t remaining = original_size;
  while (remaining > 0) {
    // This piece: bytes up to `end`; items start only below `limit`, so that a match
    // that starts there still ends within the piece.
    const std::size_t wanted = remaining < PIECE_BYTES ? static_cast<std::size_t>(remaining) : PIECE_BYTES;
    std::uint8_t* const end = start + wanted;
    std::uint8_t* const limit = start + std::min(wanted, PIECE_BYTES - MAX_MATCH);
    std::uint8_t* out = start;
    DecodeStatus status = DecodeStatus::complete;
    while (out < limit) {
      if (s.block_left == 0) {
        if (!read_block_header(s)) {
          status = DecodeStatus::bad_table;
          break;
        }
        if (s.in.next > s.in.size) s.checked = true;
      }
      const ItemsEnd how = run_items(s, out, limit, end);
      if (how == ItemsEnd::data_end) {
        s.checked = true;
      } else if (how == ItemsEnd::ran_out) {
        status = DecodeStatus::ran_out;
        break;
      } else if (how == ItemsEnd::bad_table) {
        status = DecodeStatus::bad_table;
        break;
      }
    }
    const auto produced = static_cast<std::size_t>(out - start);
    if (produced > 0 && !sink.take(std::span<const std::uint8_t>(start, produced))) return DecodeStatus::stopped;
    if (status != DecodeStatus::complete) return status;
    remaining -= produced;
    // The last 8,192 bytes become the history of the next piece.
    std::memmove(s.buffer, out - DICT_SIZE, DICT_SIZE);
  }
  return DecodeStatus::complete;
}

}  // namespace detail

struct Decoder::State : detail::DecoderState {};

Decoder::Decoder() : state_(new State) {}
Decoder::~Decoder() = default;
Decoder::Decoder(Decoder&&) noexcept = default;
Decoder& Decoder::operator=(Decoder&&) noexcept = default;

DecodeStatus Decoder::decode(std::span<const std::uint8_t> packed, std::uint64_t original_size, ByteSink& sink) {
  if (state_ == nullptr) state_.reset(new State);
  detail::start_stream(*state_, packed);
  return detail::decode_stream(*state_, original_size, sink);
}

DecodeStatus Decoder::decode(std::span<const std::uint8_t> packed, std::uint64_t original_size,
                             std::vector<std::uint8_t>& out) {
  out.clear();
  VectorSink sink(out);
  return decode(packed, original_size, sink);
}

}  // namespace optmix::lzh
