// The block coder.  Items arrive from the encode loop through buffer_symbol and wait in
// the block's item list; a block is written when a new group would start in the last 24
// bytes of the block buffer as the tool has always counted it, and once more at the end.  Invariants: a group that is
// opened starts at least 25 bytes before the end of the buffer (room for its flag byte and eight matches), so a block
// never holds more than 14,544 items and its count fits 16 bits; litlen_freq and dist_freq count exactly the buffered
// items of the current block. The codes are deterministic: the heap and its tie rules, the depth fitting and the
// canonical assignment fix every bit of the output.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>

#include "lzh/block_coder_internal.hpp"

namespace optmix::lzh::detail {

void start_block_output(BlockCoder& bc) {
  bc.item_count = 0;
  bc.match_count = 0;
  std::memset(bc.litlen_freq, 0, LITLEN_SYMBOLS * sizeof bc.litlen_freq[0]);
  std::memset(bc.dist_freq, 0, DIST_SYMBOLS * sizeof bc.dist_freq[0]);
  bc.out.size = 0;
  bc.out.limit = 0;
  bc.out.full = false;
  bc.out.bits = 0;
  bc.out.free = 8;
}

void finish_block_output(BlockCoder& bc) {
  if (bc.out.full) return;
  flush_block(bc);
  bc.out.put_bits(7, 0);
}

void reserve_output(BlockCoder& bc, std::size_t capacity) {
  if (bc.capacity >= capacity) return;
  std::unique_ptr<std::uint8_t[]> grown(new std::uint8_t[capacity]);
  if (bc.out.size != 0) std::memcpy(grown.get(), bc.storage.get(), bc.out.size);
  bc.storage = std::move(grown);
  bc.capacity = capacity;
  bc.out.data = bc.storage.get();
}

namespace {

// Makes room in the storage for one more block and the final byte.
void make_room(BlockCoder& bc) {
  PackedOutput& out = bc.out;
  const std::size_t wanted = std::min(out.size + MAX_BLOCK_BYTES, out.limit) + 8;
  // Geometric growth, never far past what the limit lets through.
  if (bc.capacity < wanted)
    reserve_output(bc, std::max(wanted, std::min(2 * bc.capacity, std::min(out.limit, SIZE_MAX / 4) + 8)));
  out.data = bc.storage.get();
}

// Writes the items of the buffered block.  False when the output became full (the block
// stops there).  The bits go through a 64-bit accumulator (fewer than 32 pending between
// codes) and leave it four bytes at a time, straight into the packed bytes; the pending
// bits of the output are taken over at the start and given back at the end.  The limit
// is noticed at the next four bytes, not at the byte itself; the bytes after it are
// dropped either way, so only how many items are coded before the block stops differs,
// and nothing reads that.
bool write_items(BlockCoder& bc, unsigned size) {
  PackedOutput& po = bc.out;
  const std::uint32_t* item = bc.items;
  const std::uint8_t* litlen_len = bc.litlen_len;
  const std::uint16_t* litlen_code = bc.litlen_code;
  std::uint64_t bits = (po.bits & 0xFF) >> po.free;
  unsigned count = 8 - po.free;
  std::uint8_t* const base = po.data;
  std::uint8_t* out = base + po.size;
  // A byte at or past base + limit is due beyond the limit; four bytes written below
  // `stop` never reach past the room made for the block (which a block never fills).
  std::uint8_t* const stop = base + std::min(po.limit, bc.capacity - 8) + 1;
  bool room = true;
  // put_bits (n, x) for n up to 28.  False when the output is full.
  auto put = [&](unsigned n, std::uint32_t x) {
    bits = bits << n | x;
    count += n;
    if (count < 32) return true;
    count -= 32;
    const std::uint32_t word = __builtin_bswap32(static_cast<std::uint32_t>(bits >> count));
    std::memcpy(out, &word, 4);
    out += 4;
    return out < stop;
  };

  // A distance code p of bit length d goes out as the code of d, then the d - 1 bits of p
  // below its top bit: (code << (d - 1)) + p - 2^(d - 1), that is dist_base[d] + p, in
  // dist_bits[d] bits (for d of 0 and 1, the code alone: its base is code - p).
  std::uint32_t dist_base[DIST_SYMBOLS];
  unsigned dist_bits[DIST_SYMBOLS];
  for (unsigned d = 0; d < DIST_SYMBOLS; ++d) {
    const unsigned extra = d > 1 ? d - 1 : 0;
    dist_bits[d] = bc.small_len[d] + extra;
    dist_base[d] = (static_cast<std::uint32_t>(bc.small_code[d]) << extra) - (d == 0 ? 0 : 1u << (d - 1));
  }

  for (const std::uint32_t* const end = item + size; item != end; ++item) {
    const unsigned c = *item & ITEM_SYMBOL_MASK;
    if (c >= 256) {
      if (!put(litlen_len[c], litlen_code[c])) {
        room = false;
        break;
      }
      const unsigned d = (*item >> ITEM_DISTANCE_SYMBOL_SHIFT) & 15;
      if (!put(dist_bits[d], dist_base[d] + (*item >> ITEM_DISTANCE_SHIFT))) {
        room = false;
        break;
      }
    } else {
      if (!put(litlen_len[c], litlen_code[c])) {
        room = false;
        break;
      }
    }
  }
  // The whole bytes to the output (while there is room), the rest (fewer than 8 bits)
  // back to it as the partial byte.
  while (room && count >= 8) {
    count -= 8;
    *out++ = static_cast<std::uint8_t>(bits >> count);
    room = out < stop;
  }
  count &= 7;
  const std::size_t written = static_cast<std::size_t>(out - base);
  if (written > po.limit) {
    po.size = po.limit;
    po.full = true;
    room = false;
  } else {
    po.size = written;
  }
  po.free = 8 - count;
  po.bits = static_cast<std::uint32_t>(bits << po.free) & 0xFF;
  return room;
}

}  // namespace

void flush_block(BlockCoder& bc) {
  make_room(bc);
  PackedOutput& out = bc.out;
  unsigned root = build_huffman(bc, LITLEN_SYMBOLS, bc.litlen_freq, bc.litlen_len, bc.litlen_code);
  unsigned size = bc.litlen_freq[root];
  out.put_bits(16, size);
  if (root >= LITLEN_SYMBOLS) {
    count_pre_freq(bc);
    root = build_huffman(bc, PRE_SYMBOLS, bc.pre_freq, bc.small_len, bc.small_code);
    if (root >= PRE_SYMBOLS) {
      write_small_lengths(bc, PRE_SYMBOLS, PRE_COUNT_BITS, 3);
    } else {
      out.put_bits(PRE_COUNT_BITS, 0);
      out.put_bits(PRE_COUNT_BITS, root);
    }
    write_litlen_lengths(bc);
  } else {
    out.put_bits(PRE_COUNT_BITS, 0);
    out.put_bits(PRE_COUNT_BITS, 0);
    out.put_bits(LITLEN_COUNT_BITS, 0);
    out.put_bits(LITLEN_COUNT_BITS, root);
  }
  root = build_huffman(bc, DIST_SYMBOLS, bc.dist_freq, bc.small_len, bc.small_code);
  if (root >= DIST_SYMBOLS) {
    write_small_lengths(bc, DIST_SYMBOLS, DIST_COUNT_BITS, -1);
  } else {
    out.put_bits(DIST_COUNT_BITS, 0);
    out.put_bits(DIST_COUNT_BITS, root);
  }

  if (out.full || !write_items(bc, size)) return;
  std::memset(bc.litlen_freq, 0, LITLEN_SYMBOLS * sizeof bc.litlen_freq[0]);
  std::memset(bc.dist_freq, 0, DIST_SYMBOLS * sizeof bc.dist_freq[0]);
}

void count_pre_freq(BlockCoder& bc) {
  std::memset(bc.pre_freq, 0, PRE_SYMBOLS * sizeof bc.pre_freq[0]);
  unsigned n = LITLEN_SYMBOLS;
  while (n > 0 && bc.litlen_len[n - 1] == 0) --n;
  unsigned i = 0;
  while (i < n) {
    unsigned k = bc.litlen_len[i++];
    if (k != 0) {
      ++bc.pre_freq[k + 2];
      continue;
    }
    unsigned count = 1;
    while (i < n && bc.litlen_len[i] == 0) {
      ++i;
      ++count;
    }
    if (count <= 2) {
      bc.pre_freq[0] = static_cast<std::uint16_t>(bc.pre_freq[0] + count);
    } else if (count <= 18) {
      ++bc.pre_freq[1];
    } else if (count == 19) {
      ++bc.pre_freq[0];
      ++bc.pre_freq[1];
    } else {
      ++bc.pre_freq[2];
    }
  }
}

void write_small_lengths(BlockCoder& bc, unsigned n, unsigned count_bits, int special) {
  PackedOutput& out = bc.out;
  while (n > 0 && bc.small_len[n - 1] == 0) --n;
  out.put_bits(count_bits, n);
  unsigned i = 0;
  while (i < n) {
    unsigned k = bc.small_len[i++];
    if (k <= 6) {
      out.put_bits(3, k);
    } else {
      out.put_bits(k - 3, (1u << (k - 3)) - 2);
    }
    if (static_cast<int>(i) == special) {
      while (i < 6 && bc.small_len[i] == 0) ++i;
      out.put_bits(2, (i - 3) & 3);
    }
  }
}

void write_litlen_lengths(BlockCoder& bc) {
  PackedOutput& out = bc.out;
  // One pre-code symbol with the block's pre-code.
  auto put_pre = [&bc, &out](unsigned s) { out.put_bits(bc.small_len[s], bc.small_code[s]); };
  unsigned n = LITLEN_SYMBOLS;
  while (n > 0 && bc.litlen_len[n - 1] == 0) --n;
  out.put_bits(LITLEN_COUNT_BITS, n);
  unsigned i = 0;
  while (i < n) {
    unsigned k = bc.litlen_len[i++];
    if (k != 0) {
      put_pre(k + 2);
      continue;
    }
    unsigned count = 1;
    while (i < n && bc.litlen_len[i] == 0) {
      ++i;
      ++count;
    }
    if (count <= 2) {
      for (unsigned j = 0; j < count; ++j) put_pre(0);
    } else if (count <= 18) {
      put_pre(1);
      out.put_bits(4, count - 3);
    } else if (count == 19) {
      put_pre(0);
      put_pre(1);
      out.put_bits(4, 15);
    } else {
      put_pre(2);
      out.put_bits(9, count - 20);
    }
  }
}

namespace {

// Restores the heap property below heap entry i (1-based) of a heap of `size` entries
// whose weights stand beside them in `weights` (so that a comparison reads no symbol).
// Between children of equal weight the left one is taken; the entry moved stays above a
// child of equal weight.
[[gnu::always_inline]] inline void sift_down(std::int16_t* heap, std::uint16_t* weights, unsigned size, unsigned i) {
  const std::int16_t k = heap[i];
  const unsigned weight = weights[i];
  while (2 * i <= size) {
    unsigned j = 2 * i;
    unsigned child = weights[j];
    if (j < size) {
      const unsigned right = weights[j + 1];
      if (child > right) {
        child = right;
        ++j;
      }
    }
    if (weight <= child) break;
    heap[i] = heap[j];
    weights[i] = static_cast<std::uint16_t>(child);
    i = j;
  }
  heap[i] = k;
  weights[i] = static_cast<std::uint16_t>(weight);
}

}  // namespace

void count_depths(BlockCoder& bc, unsigned node) {
  if (node < bc.huff_symbols) {
    ++bc.length_count[bc.depth < MAX_CODE_BITS ? bc.depth : MAX_CODE_BITS];
    return;
  }
  ++bc.depth;
  count_depths(bc, bc.tree_left[node]);
  count_depths(bc, bc.tree_right[node]);
  --bc.depth;
}

void fit_lengths(BlockCoder& bc, unsigned root) {
  std::memset(bc.length_count, 0, sizeof bc.length_count);
  bc.depth = 0;
  count_depths(bc, root);
  std::uint32_t cum = 0;
  for (unsigned i = 1; i <= MAX_CODE_BITS; ++i) cum += std::uint32_t{bc.length_count[i]} << (16 - i);
  while (cum != 0x10000) {
    if (bc.progress != nullptr) bc.progress->code_overflow();
    --bc.length_count[16];
    for (unsigned i = 15; i >= 1; --i) {
      if (bc.length_count[i] != 0) {
        --bc.length_count[i];
        bc.length_count[i + 1] = static_cast<std::uint16_t>(bc.length_count[i + 1] + 2);
        break;
      }
    }
    --cum;
  }
  const std::uint16_t* list = bc.huff_list;
  for (unsigned i = MAX_CODE_BITS; i >= 1; --i) {
    for (unsigned k = bc.length_count[i]; k > 0; --k) bc.huff_len[*list++] = static_cast<std::uint8_t>(i);
  }
}

void assign_codes(const BlockCoder& bc, unsigned n, const std::uint8_t* len, std::uint16_t* code) {
  std::uint16_t start[MAX_CODE_BITS + 2] = {};
  for (unsigned i = 1; i <= MAX_CODE_BITS; ++i)
    start[i + 1] = static_cast<std::uint16_t>((start[i] + bc.length_count[i]) << 1);
  for (unsigned i = 0; i < n; ++i) code[i] = start[len[i]]++;
}

unsigned build_huffman(BlockCoder& bc, unsigned n, std::uint16_t* freq, std::uint8_t* len, std::uint16_t* code) {
  bc.huff_symbols = n;
  bc.huff_freq = freq;
  bc.huff_len = len;
  std::int16_t* const heap = bc.heap;
  std::uint16_t* const weights = bc.heap_weight;
  unsigned size = 0;
  heap[1] = 0;
  for (unsigned i = 0; i < n; ++i) {
    len[i] = 0;
    if (freq[i] != 0) {
      heap[++size] = static_cast<std::int16_t>(i);
      weights[size] = freq[i];
    }
  }
  if (size < 2) {
    bc.heap_size = size;
    code[heap[1]] = 0;
    return static_cast<unsigned>(heap[1]);
  }
  for (unsigned i = size / 2; i >= 1; --i) sift_down(heap, weights, size, i);

  bc.huff_list = code;
  std::uint16_t* list = code;
  unsigned avail = n;
  unsigned k;
  do {
    unsigned i = static_cast<unsigned>(heap[1]);
    if (i < n) *list++ = static_cast<std::uint16_t>(i);
    heap[1] = heap[size];
    weights[1] = weights[size];
    --size;
    sift_down(heap, weights, size, 1);
    unsigned j = static_cast<unsigned>(heap[1]);
    if (j < n) *list++ = static_cast<std::uint16_t>(j);
    k = avail++;
    freq[k] = static_cast<std::uint16_t>(freq[i] + freq[j]);
    heap[1] = static_cast<std::int16_t>(k);
    weights[1] = freq[k];
    sift_down(heap, weights, size, 1);
    bc.tree_left[k] = static_cast<std::uint16_t>(i);
    bc.tree_right[k] = static_cast<std::uint16_t>(j);
  } while (size > 1);
  bc.heap_size = size;

  fit_lengths(bc, k);
  assign_codes(bc, n, len, code);
  return k;
}

}  // namespace optmix::lzh::detail
