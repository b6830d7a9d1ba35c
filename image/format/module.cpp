// Module header arithmetic, CRC-16/ARC and the checked read/write primitives.
// Invariant: every original byte that packing reads and unpacking writes passes through
// crc_update exactly once, in stream order.
#include "image/format/module.hpp"

#include "image/format/fatal.hpp"

// The one codec state that every function in this file reads and updates; crc_update and the read
// and write primitives keep their running totals here between calls.
CodecState codec;

// Replacing the whole struct also zeroes the CRC table, so build_crc_table has to run again before
// the next crc_update.
void reset_codec_state() { codec = CodecState{}; }

std::uint8_t byte_sum(const std::uint8_t* data, std::size_t count) {
  unsigned sum = 0;
  for (std::size_t i = 0; i < count; ++i) sum += data[i];
  // The sum is taken modulo 256 by the narrowing cast; for example, bytes 0xFF and 0x02 add to
  // 0x101 and give 0x01.
  return static_cast<std::uint8_t>(sum);
}

// Starts at offset 2, so byte 0 (H) and byte 1 (the stored sum itself) are left out of the sum.
std::uint8_t header_sum(const std::uint8_t* header, unsigned h) { return byte_sum(header + 2, h); }

// Example "4013:0": the digits 4, 0, 1, 3 build 0x4013, the colon moves that into segment, then
// '0' leaves offset 0.
LoadFields parse_load_text(std::string_view load_text) {
  std::uint32_t accumulator = 0;
  std::uint32_t segment = 0;
  for (char ch : load_text) {
    if (ch == ':') {
      segment = accumulator;
      accumulator = 0;
      continue;
    }
    unsigned digit = 0;
    if (ch >= '0' && ch <= '9') digit = static_cast<unsigned>(ch - '0');
    else if (ch >= 'A' && ch <= 'F') digit = static_cast<unsigned>(ch - 'A' + 10);
    else if (ch >= 'a' && ch <= 'f') digit = static_cast<unsigned>(ch - 'a' + 10);
    // The mask keeps only the last four hex digits, so "12345" gives 0x2345.
    accumulator = ((accumulator << 4) + digit) & 0xFFFFu;
  }
  return LoadFields{static_cast<std::uint16_t>(segment), static_cast<std::uint16_t>(accumulator)};
}

void build_crc_table() {
  for (unsigned i = 0; i < 256; ++i) {
    unsigned value = i;
    for (int k = 0; k < 8; ++k) value = (value & 1) ? (value >> 1) ^ 0xA001u : value >> 1;
    codec.crc_table[i] = static_cast<std::uint16_t>(value);
  }
  // Slice k maps a byte to its CRC effect when k more bytes follow it, which lets crc_update
  // combine eight bytes per step.
  codec.crc_slices[0] = codec.crc_table;
  for (std::size_t k = 1; k < codec.crc_slices.size(); ++k)
    for (unsigned i = 0; i < 256; ++i) {
      const std::uint16_t previous = codec.crc_slices[k - 1][i];
      codec.crc_slices[k][i] = static_cast<std::uint16_t>(codec.crc_table[previous & 0xFF] ^ (previous >> 8));
    }
}

void crc_update(const std::uint8_t* data, std::size_t count) {
  const auto& t = codec.crc_slices;
  std::uint32_t crc = codec.running_crc;
  for (; count >= 8; count -= 8, data += 8) {
    // The CRC is only 16 bits wide, so only the first two bytes of each block mix with it; the
    // other six are looked up on their own.
    const std::uint32_t low = (data[0] | (data[1] << 8)) ^ crc;
    crc = t[7][low & 0xFF] ^ t[6][low >> 8] ^ t[5][data[2]] ^ t[4][data[3]] ^ t[3][data[4]] ^
          t[2][data[5]] ^ t[1][data[6]] ^ t[0][data[7]];
  }
  // Any tail shorter than eight bytes goes through one table step per byte.
  for (; count > 0; --count, ++data) crc = t[0][(crc ^ *data) & 0xFF] ^ (crc >> 8);
  codec.running_crc = static_cast<std::uint16_t>(crc);
}

void write_with_crc(const std::uint8_t* buffer, std::size_t count, std::FILE* stream) {
  if (std::fwrite(buffer, 1, count, stream) < count) fatal("Unable to write");
  crc_update(buffer, count);
}

std::size_t read_with_crc(std::uint8_t* buffer, std::size_t count, std::FILE* stream) {
  std::size_t got = std::fread(buffer, 1, count, stream);
  // Only the bytes actually read are counted and checksummed, so a short read at the end of the
  // file keeps the totals exact.
  codec.original_size += static_cast<std::uint32_t>(got);
  crc_update(buffer, got);
  return got;
}
