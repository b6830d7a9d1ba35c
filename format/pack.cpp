// Packing bytes into a packed-module file and unpacking one.
//
// A packed-module file is the header (H = name length + 25), the -lh5- data (or the
// input itself as -lh0- when the encoder finds it does not shrink) and the end byte
// 0x00: H + packed size + 3 bytes.  The header's CRC is that of the original bytes.
//
// Unpacking treats the module as untrusted: the packed data is read only inside the
// span, at most original-size bytes come out (fewer when -lh5- data runs out, which
// counts as a CRC error), and the CRC of what came out is compared with the header's.
#include <algorithm>
#include <cstring>

#include "optmix/module.hpp"

namespace optmix {

namespace {

constexpr unsigned HEADER_FIXED_BYTES = 25;  // H = name length + 25
constexpr std::uint8_t END_BYTE = 0x00;
constexpr std::size_t STORED_PIECE = 0x10000;

// Passes pieces on to the caller's sink, counting them and running their CRC.
class CheckedSink final : public lzh::ByteSink {
 public:
  explicit CheckedSink(lzh::ByteSink& sink) : sink_(sink) {}
  bool take(std::span<const std::uint8_t> piece) override {
    crc_ = crc16(piece, crc_);
    produced_ += piece.size();
    return sink_.take(piece);
  }
  std::uint16_t crc() const { return crc_; }
  std::uint64_t produced() const { return produced_; }

 private:
  lzh::ByteSink& sink_;
  std::uint16_t crc_ = 0;
  std::uint64_t produced_ = 0;
};

}  // namespace

std::uint32_t ratio_permille(std::uint32_t packed, std::uint32_t original) {
  std::uint32_t a = packed;
  std::uint32_t b = original;
  for (int i = 0; i < 3; ++i) {
    if (a <= 0x19999999u)
      a *= 10;
    else
      b /= 10;
  }
  if (a > 0xFFFFFFFFu - b / 2) {
    a /= 2;
    b /= 2;
  }
  if (b == 0) return 0;
  return (a + b / 2) / b;
}

PackStatus pack_module(lzh::Encoder& encoder, std::span<const std::uint8_t> input, std::string_view stored_name,
                       LoadAddress load, PackedModule& module, lzh::EncodeProgress* progress) {
  module = PackedModule{};
  if (stored_name.size() > MAX_NAME_LENGTH) return PackStatus::name_too_long;
  if (input.size() > 0xFFFFFFFFu) return PackStatus::too_large;
  const auto n = static_cast<unsigned>(stored_name.size());
  const unsigned h = n + HEADER_FIXED_BYTES;

  std::vector<std::uint8_t> packed;
  switch (encoder.encode(input, packed, progress)) {
    case lzh::EncodeStatus::packed: break;
    case lzh::EncodeStatus::incompressible: module.stored = true; break;
    case lzh::EncodeStatus::out_of_memory: return PackStatus::out_of_memory;
  }
  const std::span<const std::uint8_t> data = module.stored ? input : std::span<const std::uint8_t>(packed);
  module.original_size = static_cast<std::uint32_t>(input.size());
  module.packed_size = static_cast<std::uint32_t>(data.size());

  std::vector<std::uint8_t>& file = module.file;
  file.assign(h + 2, 0);
  file[HDR_SIZE] = static_cast<std::uint8_t>(h);
  std::memcpy(&file[HDR_METHOD], module.stored ? "-lh0-" : "-lh5-", 5);
  write_le(&file[HDR_PACKED_SIZE], 4, module.packed_size);
  write_le(&file[HDR_ORIGINAL_SIZE], 4, module.original_size);
  write_le(&file[HDR_LOAD_OFFSET], 2, load.offset);
  write_le(&file[HDR_TYPE_ID], 2, load.segment);
  file[HDR_ATTRIBUTE] = 0x20;
  file[HDR_LEVEL] = 0x01;
  file[HDR_NAME_LENGTH] = static_cast<std::uint8_t>(n);
  std::memcpy(&file[HDR_NAME], stored_name.data(), n);
  write_le(&file[HDR_NAME + n], 2, crc16(input));
  file[HDR_NAME + n + 2] = 0x20;  // system byte; the extension size (two zero bytes) follows
  file[HDR_SUM] = byte_sum(std::span<const std::uint8_t>(file).subspan(HDR_METHOD, h));
  file.insert(file.end(), data.begin(), data.end());
  file.push_back(END_BYTE);
  return PackStatus::packed;
}

UnpackResult unpack_module(lzh::Decoder& decoder, std::span<const std::uint8_t> module, lzh::ByteSink& sink) {
  UnpackResult result;
  switch (read_module_header(module, result.header)) {
    case HeaderStatus::none: result.status = UnpackStatus::no_header; return result;
    case HeaderStatus::sum_error: result.status = UnpackStatus::sum_error; return result;
    case HeaderStatus::read: break;
  }
  const ModuleHeader& header = result.header;
  if (!header.method_known) {
    result.status = UnpackStatus::unknown_method;
    return result;
  }
  const std::span<const std::uint8_t> rest = module.subspan(header.data_offset);
  const std::span<const std::uint8_t> data = rest.first(std::min<std::size_t>(rest.size(), header.packed_size));

  CheckedSink checked(sink);
  result.status = UnpackStatus::unpacked;
  if (header.method_digit == '0') {
    if (header.original_size > data.size()) {
      result.status = UnpackStatus::short_stored;
      return result;
    }
    for (std::size_t at = 0; at < header.original_size; at += STORED_PIECE) {
      const std::size_t n = std::min<std::size_t>(STORED_PIECE, header.original_size - at);
      if (!checked.take(data.subspan(at, n))) {
        result.status = UnpackStatus::stopped;
        break;
      }
    }
  } else {
    switch (decoder.decode(data, header.original_size, checked)) {
      case lzh::DecodeStatus::complete: break;
      case lzh::DecodeStatus::ran_out: result.ran_out = true; break;
      case lzh::DecodeStatus::bad_table: result.status = UnpackStatus::bad_table; break;
      case lzh::DecodeStatus::stopped: result.status = UnpackStatus::stopped; break;
    }
  }
  result.produced = checked.produced();
  result.crc_ok = !result.ran_out && checked.crc() == header.crc;
  return result;
}

}  // namespace optmix
