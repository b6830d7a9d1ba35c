// The module format: the header that carries a module's sizes, load address, stored name
// and CRC-16; packing bytes into a packed-module file and unpacking one.  A module in a
// region is: header (H + 2 bytes), packed data, end byte 0x00, sum byte; its length is
// H + packed size + 4.  A packed-module file holds the same bytes without the sum byte.
// Everything works on memory: nothing here prints, touches a file or ends the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "optmix/lzh.hpp"

namespace optmix {

// Byte offsets of the header fields (little-endian multi-byte fields).
inline constexpr std::size_t HDR_SIZE = 0;    // H: header bytes after the first two
inline constexpr std::size_t HDR_SUM = 1;     // 8-bit sum of bytes 2 .. H + 1
inline constexpr std::size_t HDR_METHOD = 2;  // "-lh5-" or "-lh0-"
inline constexpr std::size_t HDR_METHOD_DIGIT = 5;
inline constexpr std::size_t HDR_PACKED_SIZE = 7;
inline constexpr std::size_t HDR_ORIGINAL_SIZE = 11;
inline constexpr std::size_t HDR_LOAD_OFFSET = 15;
inline constexpr std::size_t HDR_TYPE_ID = 17;    // load segment = type id
inline constexpr std::size_t HDR_ATTRIBUTE = 19;  // 0x20
inline constexpr std::size_t HDR_LEVEL = 20;      // 0x01
inline constexpr std::size_t HDR_NAME_LENGTH = 21;
inline constexpr std::size_t HDR_NAME = 22;
// After the name (n bytes): CRC at 22 + n, system byte 0x20 at 24 + n, extension size 0.

inline constexpr std::size_t MAX_NAME_LENGTH = 230;                     // H = n + 25 must fit one byte
inline constexpr std::size_t MAX_HEADER_BYTES = 255 + 2;                // H + 2 at most
inline constexpr std::uint32_t FREE_SPACE_MARKER = 0xFFFFFFFFu;         // packed-size field of free space
inline constexpr std::size_t MODULE_TRAILER_BYTES = 4;                  // header bytes 0, 1 + end byte + sum byte
inline constexpr std::size_t CHAIN_FIELDS_BYTES = HDR_PACKED_SIZE + 4;  // what a chain position needs

// Reads a little-endian field of `width` (1 to 4) bytes at `p`.
inline std::uint32_t read_le(const std::uint8_t* p, unsigned width) {
  std::uint32_t v = 0;
  for (unsigned i = width; i-- > 0;) v = (v << 8) | p[i];
  return v;
}

// Writes the low `width` (1 to 4) bytes of `value` at `p`, least significant first.
inline void write_le(std::uint8_t* p, unsigned width, std::uint32_t value) {
  for (unsigned i = 0; i < width; ++i) p[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// 8-bit sum (modulo 256) of `data`.
std::uint8_t byte_sum(std::span<const std::uint8_t> data);

// CRC-16/ARC (reflected 0x8005) of `data`, continuing from `crc` (0 for a new one).
std::uint16_t crc16(std::span<const std::uint8_t> data, std::uint16_t crc = 0);

// A load address "SSSS:OOOO": the segment is the module's type id.
struct LoadAddress {
  std::uint16_t segment = 0;
  std::uint16_t offset = 0;
};

// The one parser of load addresses, for the item table's texts and typed ones alike:
// hex digits (either letter case) for the segment, then optionally one colon and hex
// digits for the offset (none: 0).  Each part keeps the low 16 bits of however many
// digits it has.  nullopt for anything else: an empty segment, a character that is not
// a hex digit, more than one colon.
std::optional<LoadAddress> parse_load_address(std::string_view text);

// The fields of a module header as stored (untrusted: only the sum says it is whole).
struct ModuleHeader {
  unsigned h = 0;                 // header bytes after the first two
  std::uint8_t method_digit = 0;  // the X of "-lhX-"
  bool method_known = false;      // "-lh0-", "-lh4-" or "-lh5-"
  std::uint32_t packed_size = 0;
  std::uint32_t original_size = 0;
  LoadAddress load;
  std::uint16_t crc = 0;        // the CRC of the original bytes, at offset H - 3
  std::string stored_name;      // up to its first zero byte, within the header
  std::size_t data_offset = 0;  // H + 2: where the packed data begins
};

enum class HeaderStatus {
  read,       // a whole header whose sum matches
  none,       // no header: no bytes at all, or a first byte 0
  sum_error,  // the bytes end inside the header, or its sum does not match
};

// Reads the header at the start of `module` (untrusted).  Fields past the H + 2 header
// bytes read as 0, so a short header gives zero sizes and an unknown method.
HeaderStatus read_module_header(std::span<const std::uint8_t> module, ModuleHeader& header);

// A packed-module file: header, packed data (or the input itself, stored), end byte.
struct PackedModule {
  std::vector<std::uint8_t> file;
  std::uint32_t original_size = 0;
  std::uint32_t packed_size = 0;
  bool stored = false;  // "-lh0-": the input did not shrink
};

enum class PackStatus {
  packed,
  name_too_long,  // the stored name has more than MAX_NAME_LENGTH bytes
  too_large,      // the input has 4 GiB or more: its size does not fit the header
  out_of_memory,
};

// Packs `input` into `module` under `stored_name` and `load`: -lh5- data when it is
// smaller than the input at every point, else the input stored as -lh0-.  `progress`
// (may be null) sees the encoder's work.
PackStatus pack_module(lzh::Encoder& encoder, std::span<const std::uint8_t> input, std::string_view stored_name,
                       LoadAddress load, PackedModule& module, lzh::EncodeProgress* progress = nullptr);

// packed / original in tenths of a percent, rounded, in unsigned 32-bit arithmetic that
// never overflows; 0 when the original size is 0.  "Adding NAME  52.6%" shows it.
std::uint32_t ratio_permille(std::uint32_t packed, std::uint32_t original);

enum class UnpackStatus {
  unpacked,        // the original bytes went to the sink (see crc_ok)
  no_header,       // nothing to unpack: no bytes, or a first byte 0; nothing produced
  sum_error,       // read_module_header gave sum_error; nothing produced
  unknown_method,  // not -lh0-, -lh4- or -lh5-; nothing produced
  short_stored,    // a stored module with fewer data bytes than its original size
  bad_table,       // damaged -lh5- code tables (bytes before them may have gone out)
  stopped,         // the sink refused a piece
};

struct UnpackResult {
  UnpackStatus status = UnpackStatus::no_header;
  ModuleHeader header;   // valid from `unknown_method` on
  bool ran_out = false;  // the packed data ended before the original size
  bool crc_ok = true;    // unpacked: the bytes produced have the header's CRC, and
                         // the data did not run out
  std::uint64_t produced = 0;
};

// Unpacks the module (or packed-module file) `module`, untrusted, handing its original
// bytes to `sink` in order.  The packed data is the packed-size bytes after the header,
// or as many as `module` holds.
UnpackResult unpack_module(lzh::Decoder& decoder, std::span<const std::uint8_t> module, lzh::ByteSink& sink);

}  // namespace optmix
