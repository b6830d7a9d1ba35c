// Synthetic images and modules for the tests and the sample image.
#include "tools/support/image_builder.hpp"

#include <cstdio>
#include <stdexcept>

namespace testimg {

// A CRC-16 that starts from zero and takes each byte's bits low first, using the reflected
// polynomial 0xA001, so every step shifts right. Data with no bytes leaves the value at zero.
std::uint16_t crc16(const Bytes& data) {
  std::uint16_t crc = 0;
  for (std::uint8_t b : data) {
    crc ^= b;
    for (int k = 0; k < 8; ++k) crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
  }
  return crc;
}

static void append_le(Bytes& out, std::uint32_t value, int width) {
  for (int i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// Byte 0 holds the number of header bytes after the first two. These are 5 for the "-lhX-" tag,
// 4+4 for the sizes, 2+2 for the offset and type, 3 fixed or length bytes, the name, 2 for the
// CRC, and 3 more: 25 plus the name. For "BOMB.BIN" that gives 33.
Bytes module_file(const std::string& name, std::uint16_t type_id, const Bytes& packed, std::uint32_t original_size,
                  std::uint16_t crc, char method, std::uint16_t load_offset) {
  // The 230 limit keeps name.size() + 25 within the single length byte.
  if (name.size() > 230) throw std::invalid_argument("module name too long");
  Bytes out;
  out.push_back(static_cast<std::uint8_t>(name.size() + 25));
  out.push_back(0);  // header sum, below
  for (char c : std::string("-lh") + method + "-") out.push_back(static_cast<std::uint8_t>(c));
  append_le(out, static_cast<std::uint32_t>(packed.size()), 4);
  append_le(out, original_size, 4);
  append_le(out, load_offset, 2);
  append_le(out, type_id, 2);
  out.push_back(0x20);
  out.push_back(0x01);
  out.push_back(static_cast<std::uint8_t>(name.size()));
  for (char c : name) out.push_back(static_cast<std::uint8_t>(c));
  append_le(out, crc, 2);
  out.push_back(0x20);
  append_le(out, 0, 2);
  // The header sum is the low byte of the sum of every header byte from index 2 on. The packed
  // data and the closing zero are added after it, so they are not counted.
  unsigned sum = 0;
  for (std::size_t i = 2; i < out.size(); ++i) sum += out[i];
  out[1] = static_cast<std::uint8_t>(sum);
  out.insert(out.end(), packed.begin(), packed.end());
  out.push_back(0x00);
  return out;
}

Bytes stored_module(const std::string& name, std::uint16_t type_id, const Bytes& data, std::uint16_t load_offset) {
  return module_file(name, type_id, data, static_cast<std::uint32_t>(data.size()), crc16(data), '0', load_offset);
}

namespace {

// Bits most significant first, as the codec packs them.
struct Bits {
  Bytes bytes;
  std::size_t count = 0;
  // Writes the low `n` bits of `value`, highest first. A fresh zero byte is appended each time
  // `count` reaches a byte boundary, so a partly filled last byte is padded with zeros.
  void put(unsigned n, std::uint32_t value) {
    for (unsigned i = n; i-- > 0; ++count) {
      if (count % 8 == 0) bytes.push_back(0);
      if ((value >> i) & 1) bytes.back() |= static_cast<std::uint8_t>(0x80 >> (count % 8));
    }
  }
  // A block of `items` items whose literal/length and distance codes are single.
  void single_form_block(unsigned items, unsigned litlen_symbol, unsigned distance_symbol) {
    // Each block takes 16 + 10 + 18 + 8 = 52 bits.
    put(16, items);
    put(5, 0), put(5, 0);  // pre-code: single form, symbol 0
    put(9, 0), put(9, litlen_symbol);
    put(4, 0), put(4, distance_symbol);
  }
};

}  // namespace

Bytes runaway_module(std::uint16_t type_id) {
  Bits w;
  // Each letter is its own one-item block whose only literal is that letter.
  for (char ch : std::string("BOMB")) w.single_form_block(1, static_cast<std::uint8_t>(ch), 0);
  w.single_form_block(8, 509, 2);           // eight matches of 256, one distance bit each:
  for (int k = 0; k < 8; ++k) w.put(1, 1);  // distance code 3, distance 4
  w.single_form_block(16, '!', 0);
  // The stream has six blocks of 52 bits (312) plus the eight single distance bits: 320 bits,
  // which is exactly 40 bytes.
  if (w.count != 320) throw std::logic_error("the runaway stream is not 40 bytes");
  // The header's original size is set to 0xFFFFFFFF, not to the length that decoding the stream
  // gives.
  return module_file("BOMB.BIN", type_id, w.bytes, 0xFFFFFFFFu, crc16({}), '5');
}

// The four literals give one "BOMB". The eight 256-byte matches at distance 4 repeat it 8 × 64 =
// 512 more times, and the block of 16 '!' follows. The result is 2052 + 16 = 2068 bytes.
Bytes runaway_output() {
  Bytes out;
  for (int k = 0; k < 1 + 8 * 64; ++k) out.insert(out.end(), {'B', 'O', 'M', 'B'});
  out.insert(out.end(), 16, '!');
  return out;
}

// The appended byte is the low 8 bits of the sum of every module byte. For example, bytes summing
// to 0x1234 get 0x34.
Bytes with_sum_byte(const Bytes& module) {
  Bytes out = module;
  unsigned sum = 0;
  for (std::uint8_t b : module) sum += b;
  out.push_back(static_cast<std::uint8_t>(sum));
  return out;
}

Bytes pseudo_random(std::size_t count, std::uint32_t seed) {
  Bytes out(count);
  // Xorshift stays at zero forever from a zero state, so a zero seed is replaced by a fixed
  // nonzero one.
  std::uint32_t x = seed ? seed : 0x9E3779B9u;
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  return out;
}

ImageBuilder::ImageBuilder(std::uint32_t image_size, std::uint8_t fill) : size(image_size), bytes(image_size, fill) {}

// Offsets are window addresses. Anything below base() or at or above 0x100000 throws, and the
// vector index is the offset minus base().
std::uint8_t& ImageBuilder::at(std::uint32_t window_offset) {
  if (window_offset < base() || window_offset >= 0x100000) throw std::out_of_range("outside the image");
  return bytes[window_offset - base()];
}

void ImageBuilder::put(std::uint32_t window_offset, const Bytes& data) {
  for (std::size_t i = 0; i < data.size(); ++i) at(static_cast<std::uint32_t>(window_offset + i)) = data[i];
}

void ImageBuilder::put_text(std::uint32_t window_offset, const std::string& text) {
  put(window_offset, Bytes(text.begin(), text.end()));
}

void ImageBuilder::put_le32(std::uint32_t window_offset, std::uint32_t value) {
  for (std::uint32_t i = 0; i < 4; ++i) at(window_offset + i) = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint32_t ImageBuilder::le32(std::uint32_t window_offset) const {
  std::uint32_t v = 0;
  // Reads from the highest byte down, so the first byte ends up least significant. bytes.at throws
  // on an index past the image.
  for (std::uint32_t i = 4; i-- > 0;) v = (v << 8) | bytes.at(window_offset - base() + i);
  return v;
}

void ImageBuilder::boot_map(std::uint32_t where, std::uint32_t flags, std::uint32_t r0_start, std::uint32_t r0_end,
                            std::uint32_t r1_start, std::uint32_t r1_end) {
  // The 12-character tag fills the bytes up to +12. This boot map has a zero word at +16, so its
  // bounds start at +20, while the main map's start at +16.
  put_text(where, "VELK_BROMMAP");
  put_le32(where + 12, flags);
  put_le32(where + 16, 0);
  put_le32(where + 20, r0_start);
  put_le32(where + 24, r0_end);
  put_le32(where + 28, r1_start);
  put_le32(where + 32, r1_end);
}

void ImageBuilder::marker(std::uint32_t where) { put_text(where, "= Pelix Decompression Bios ="); }

void ImageBuilder::main_map(std::uint32_t where, std::uint32_t map_word, std::uint32_t r0_start, std::uint32_t r0_end,
                            std::uint32_t r1_start, std::uint32_t r1_end) {
  put_text(where, "VELK_NROMMAP");
  put_le32(where + 12, map_word);
  put_le32(where + 16, r0_start);
  put_le32(where + 20, r0_end);
  put_le32(where + 24, r1_start);
  put_le32(where + 28, r1_end);
}

void ImageBuilder::pack_map(std::uint32_t map_word, std::uint32_t start, std::uint32_t end) {
  // The tag ends at 0xFFFEC. The three words that follow fill the image up to 0xFFFF8.
  put_text(0xFFFE0, "VELK_PACKMAP");
  put_le32(0xFFFEC, map_word);
  put_le32(0xFFFF0, start);
  put_le32(0xFFFF4, end);
}

void ImageBuilder::erase(std::uint32_t start, std::uint32_t end) {
  // End is exclusive: erase(0x10, 0x20) sets 16 bytes.
  for (std::uint32_t p = start; p < end; ++p) at(p) = 0xFF;
}

std::uint32_t ImageBuilder::add_module(std::uint32_t where, const Bytes& module) {
  Bytes placed = with_sum_byte(module);
  put(where, placed);
  // The returned offset is just past the sum byte, so chained calls place modules back to back.
  return where + static_cast<std::uint32_t>(placed.size());
}

void ImageBuilder::write(const std::string& path) const {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) throw std::runtime_error("cannot create " + path);
  std::size_t n = std::fwrite(bytes.data(), 1, bytes.size(), f);
  // A short fwrite or a failed fclose both throw. The file is closed either way.
  if (std::fclose(f) != 0 || n != bytes.size()) throw std::runtime_error("cannot write " + path);
}

ImageBuilder standard_image() {
  using L = StandardLayout;
  ImageBuilder b(0x100000);
  b.boot_map(L::boot_map_at, 0, L::boot0_start, L::boot0_end, L::boot1_start, L::boot1_end);
  b.marker(L::marker_at);
  b.main_map(L::main_map_at, L::map_word, L::main0_start, L::main0_end, L::main1_start, L::main1_end);
  // Each erase runs from the first region's start to the second's end, so any gap between the two
  // regions is erased as well.
  b.erase(L::boot0_start, L::boot1_end);
  b.erase(L::main0_start, L::main1_end);
  return b;
}

ImageBuilder one_region_image(std::uint32_t start, std::uint32_t end) {
  using L = StandardLayout;
  ImageBuilder b(0x100000);
  // All-zero boot bounds and a zero second main region leave only the one given region described.
  b.boot_map(L::boot_map_at, 0, 0, 0, 0, 0);
  b.marker(L::marker_at);
  b.main_map(L::main_map_at, L::map_word, start, end, 0, 0);
  b.erase(start, end);
  return b;
}

}  // namespace testimg
