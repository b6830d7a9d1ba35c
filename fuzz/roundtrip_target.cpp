// Fuzz target "roundtrip": any input through pack_module and back through unpack_module,
// which must give the input back byte for byte, with the same encoder and decoder for
// every input.
//
// Checked besides: the packed-module file holds H + packed size + 3 bytes with a right
// header sum, the input's size and CRC, -lh5- data no longer than the input or -lh0- data
// equal to it, and the end byte 0; the PackedModule's fields say the same; unpacking
// reports a sound CRC.
#include <algorithm>
#include <cstdint>
#include <string>

#include "fuzz/harness.hpp"
#include "optmix/module.hpp"
#include "tools/support/image_builder.hpp"

using namespace fuzzing;

namespace {

constexpr char STORED_NAME[] = "input.bin";

void check_packed_file(const Bytes& input, const optmix::PackedModule& m) {
  const Bytes& file = m.file;
  if (file.size() < 2 || file.size() < std::size_t{file[optmix::HDR_SIZE]} + 2) broken("packed file ends in its header");
  const unsigned h = file[optmix::HDR_SIZE];
  if (h != std::string(STORED_NAME).size() + 25) broken("header size is not name length + 25");
  if (optmix::byte_sum(std::span<const std::uint8_t>(file).subspan(optmix::HDR_METHOD, h)) != file[optmix::HDR_SUM])
    broken("header sum is wrong");
  const std::uint32_t packed = optmix::read_le(file.data() + optmix::HDR_PACKED_SIZE, 4);
  if (optmix::read_le(file.data() + optmix::HDR_ORIGINAL_SIZE, 4) != input.size()) broken("original size field is wrong");
  if (file.size() != std::size_t{h} + packed + 3) broken("packed file length is not H + packed size + 3");
  if (optmix::read_le(file.data() + h - 3, 2) != testimg::crc16(input)) broken("CRC field is wrong");
  if (m.original_size != input.size() || m.packed_size != packed) broken("the PackedModule's sizes are wrong");
  const char method = static_cast<char>(file[optmix::HDR_METHOD_DIGIT]);
  if (method == '5') {
    // Every packed byte was due while fewer had been written than input bytes taken in:
    // the data may end as long as the input, never longer.
    if (m.stored || packed > input.size()) broken("-lh5- data longer than the input");
  } else if (method == '0') {
    if (!m.stored || packed != input.size() || !std::equal(input.begin(), input.end(), file.begin() + h + 2))
      broken("-lh0- data is not the input");
  } else {
    broken("packing chose a method other than -lh5- and -lh0-");
  }
  if (file.back() != 0x00) broken("end byte is not 0");
}

class Collect final : public optmix::lzh::ByteSink {
 public:
  bool take(std::span<const std::uint8_t> piece) override {
    bytes.insert(bytes.end(), piece.begin(), piece.end());
    return true;
  }
  Bytes bytes;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static optmix::lzh::Encoder encoder;
  static optmix::lzh::Decoder decoder;
  const Bytes input(data, data + size);

  optmix::PackedModule module;
  if (optmix::pack_module(encoder, input, STORED_NAME, {0x4013, 0x0020}, module) != optmix::PackStatus::packed)
    broken("packing refused the input");
  check_packed_file(input, module);

  Collect out;
  const optmix::UnpackResult r = optmix::unpack_module(decoder, module.file, out);
  if (r.status != optmix::UnpackStatus::unpacked || !r.crc_ok || r.ran_out) broken("unpacking the module failed");
  if (r.produced != input.size() || out.bytes != input) broken("unpacking did not give the input back");
  if (r.header.load.segment != 0x4013 || r.header.load.offset != 0x0020 || r.header.stored_name != STORED_NAME)
    broken("the header does not hold the name and load address");
  return 0;
}
