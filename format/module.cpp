// Module header arithmetic, the one load-address parser, CRC-16/ARC and the reading of a
// module header.  Untrusted bytes are read only inside their span; a header field that
// lies past the bytes the header holds reads as 0.
#include <algorithm>
#include <array>
#include <cstring>

#include "optmix/module.hpp"

#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__)
#include <immintrin.h>
#define OPTMIX_CRC_FOLDING 1
#endif

namespace optmix {

std::uint8_t byte_sum(std::span<const std::uint8_t> data) {
  unsigned sum = 0;
  for (const std::uint8_t b : data) sum += b;
  return static_cast<std::uint8_t>(sum);
}

std::optional<LoadAddress> parse_load_address(std::string_view text) {
  // Each part: at least one hex digit (the offset may be empty), low 16 bits kept.
  auto hex = [](std::string_view digits, bool may_be_empty) -> std::optional<std::uint16_t> {
    if (digits.empty() && !may_be_empty) return std::nullopt;
    std::uint32_t value = 0;
    for (const char c : digits) {
      unsigned digit = 0;
      if (c >= '0' && c <= '9')
        digit = static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f')
        digit = static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        digit = static_cast<unsigned>(c - 'A' + 10);
      else
        return std::nullopt;
      value = ((value << 4) | digit) & 0xFFFFu;
    }
    return static_cast<std::uint16_t>(value);
  };
  const std::size_t colon = text.find(':');
  if (colon != std::string_view::npos && text.find(':', colon + 1) != std::string_view::npos) return std::nullopt;
  const auto segment = hex(text.substr(0, colon), false);
  const auto offset =
      colon == std::string_view::npos ? std::optional<std::uint16_t>(0) : hex(text.substr(colon + 1), true);
  if (!segment || !offset) return std::nullopt;
  return LoadAddress{*segment, *offset};
}

namespace {

// CRC-16/ARC tables, made by the compiler: slices[0][b] is the CRC of the byte b, and
// slices[k][b] that of b followed by k zero bytes.
struct CrcTables {
  std::uint16_t slices[8][256];
};

constexpr CrcTables make_crc_tables() {
  CrcTables t{};
  for (unsigned i = 0; i < 256; ++i) {
    unsigned value = i;
    for (int k = 0; k < 8; ++k) value = (value & 1) ? (value >> 1) ^ 0xA001u : value >> 1;
    t.slices[0][i] = static_cast<std::uint16_t>(value);
  }
  for (unsigned k = 1; k < 8; ++k)
    for (unsigned i = 0; i < 256; ++i) {
      const unsigned previous = t.slices[k - 1][i];
      t.slices[k][i] = static_cast<std::uint16_t>(t.slices[0][previous & 0xFF] ^ (previous >> 8));
    }
  return t;
}

constexpr CrcTables CRC_TABLES = make_crc_tables();

// One table step per byte.
std::uint32_t crc_bytes(std::uint32_t crc, const std::uint8_t* data, std::size_t count) {
  for (; count > 0; --count, ++data) crc = CRC_TABLES.slices[0][(crc ^ *data) & 0xFF] ^ (crc >> 8);
  return crc;
}

// Eight bytes per step.
std::uint32_t crc_sliced(std::uint32_t crc, const std::uint8_t* data, std::size_t count) {
  const auto& t = CRC_TABLES.slices;
  for (; count >= 8; count -= 8, data += 8) {
    const std::uint32_t low = (data[0] | (data[1] << 8)) ^ crc;
    crc = t[7][low & 0xFF] ^ t[6][low >> 8] ^ t[5][data[2]] ^ t[4][data[3]] ^ t[3][data[4]] ^ t[2][data[5]] ^
          t[1][data[6]] ^ t[0][data[7]];
  }
  return crc_bytes(crc, data, count);
}

}  // namespace

#ifdef OPTMIX_CRC_FOLDING

namespace {

// Folding with carry-less multiplication.  A 16-byte block, read little-endian, is the
// polynomial whose bit j is the coefficient of x^(127 - j) (the CRC is reflected).  A
// block R is moved D bits further down the message (R times x^D, modulo the CRC
// polynomial P = x^16 + x^15 + x^2 + 1) by multiplying its two halves by
// x^(D + 63) mod P and x^(D - 1) mod P (the "- 1" makes up for the product of two
// reflected 64-bit numbers standing one bit low), each stored reflected in the top
// 16 bits of 64.  Four blocks are carried side by side, 64 bytes apart, then folded into
// one; the last block is finished with the table, as the message it stands for.
constexpr std::uint64_t X575 = 0xC450000000000000ull;  // D = 512
constexpr std::uint64_t X511 = 0x8101000000000000ull;
constexpr std::uint64_t X191 = 0xCCD0000000000000ull;  // D = 128
constexpr std::uint64_t X127 = 0xC100000000000000ull;

[[gnu::target("pclmul,sse2")]] inline __m128i fold_block(__m128i r, __m128i k, __m128i next) {
  const __m128i high = _mm_clmulepi64_si128(r, k, 0x00);  // first 8 bytes, times x^(D + 63)
  const __m128i low = _mm_clmulepi64_si128(r, k, 0x11);   // last 8 bytes, times x^(D - 1)
  return _mm_xor_si128(_mm_xor_si128(high, low), next);
}

[[gnu::target("pclmul,sse2")]] inline __m128i load_block(const std::uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// count >= 64.
[[gnu::target("pclmul,sse2")]] std::uint32_t crc_folded(std::uint32_t crc, const std::uint8_t* data,
                                                        std::size_t count) {
  const __m128i by512 = _mm_set_epi64x(static_cast<long long>(X511), static_cast<long long>(X575));
  const __m128i by128 = _mm_set_epi64x(static_cast<long long>(X127), static_cast<long long>(X191));
  // The running CRC joins the message's first 16 bits.
  __m128i r0 = _mm_xor_si128(load_block(data), _mm_cvtsi32_si128(static_cast<int>(crc)));
  __m128i r1 = load_block(data + 16);
  __m128i r2 = load_block(data + 32);
  __m128i r3 = load_block(data + 48);
  data += 64;
  count -= 64;
  for (; count >= 64; count -= 64, data += 64) {
    r0 = fold_block(r0, by512, load_block(data));
    r1 = fold_block(r1, by512, load_block(data + 16));
    r2 = fold_block(r2, by512, load_block(data + 32));
    r3 = fold_block(r3, by512, load_block(data + 48));
  }
  __m128i r = fold_block(r0, by128, r1);
  r = fold_block(r, by128, r2);
  r = fold_block(r, by128, r3);
  for (; count >= 16; count -= 16, data += 16) r = fold_block(r, by128, load_block(data));
  alignas(16) std::uint8_t block[16];
  _mm_store_si128(reinterpret_cast<__m128i*>(block), r);
  return crc_bytes(crc_bytes(0, block, 16), data, count);
}

bool cpu_has_clmul() { return __builtin_cpu_supports("pclmul"); }

}  // namespace
#endif

std::uint16_t crc16(std::span<const std::uint8_t> data, std::uint16_t crc) {
#ifdef OPTMIX_CRC_FOLDING
  if (data.size() >= 64 && cpu_has_clmul())
    return static_cast<std::uint16_t>(crc_folded(crc, data.data(), data.size()));
#endif
  return static_cast<std::uint16_t>(crc_sliced(crc, data.data(), data.size()));
}

HeaderStatus read_module_header(std::span<const std::uint8_t> module, ModuleHeader& header) {
  header = ModuleHeader{};
  if (module.empty() || module[HDR_SIZE] == 0) return HeaderStatus::none;
  const unsigned h = module[HDR_SIZE];
  if (module.size() < std::size_t{h} + 2 || byte_sum(module.subspan(HDR_METHOD, h)) != module[HDR_SUM])
    return HeaderStatus::sum_error;

  // The fields are read from a copy in which the bytes past the header are 0.
  std::array<std::uint8_t, MAX_HEADER_BYTES> bytes{};
  std::copy_n(module.begin(), h + 2, bytes.begin());
  header.h = h;
  header.method_digit = bytes[HDR_METHOD_DIGIT];
  const bool digit_known = header.method_digit == '0' || header.method_digit == '4' || header.method_digit == '5';
  header.method_known = digit_known && std::memcmp(&bytes[HDR_METHOD], "-lh", 3) == 0 && bytes[HDR_METHOD + 4] == '-';
  header.packed_size = read_le(&bytes[HDR_PACKED_SIZE], 4);
  header.original_size = read_le(&bytes[HDR_ORIGINAL_SIZE], 4);
  header.load.offset = static_cast<std::uint16_t>(read_le(&bytes[HDR_LOAD_OFFSET], 2));
  header.load.segment = static_cast<std::uint16_t>(read_le(&bytes[HDR_TYPE_ID], 2));
  header.crc = h >= 3 ? static_cast<std::uint16_t>(read_le(&bytes[h - 3], 2)) : 0;
  // The name: n bytes from offset 22, within the header bytes, up to a zero byte.
  const std::size_t header_end = std::size_t{h} + 2;
  const std::size_t available = header_end > HDR_NAME ? header_end - HDR_NAME : 0;
  const std::size_t n = std::min<std::size_t>(bytes[HDR_NAME_LENGTH], available);
  const auto* name = reinterpret_cast<const char*>(&bytes[HDR_NAME]);
  header.stored_name.assign(name, std::find(name, name + n, '\0'));
  header.data_offset = header_end;
  return HeaderStatus::read;
}

}  // namespace optmix
