// Fuzz target "unpack": packed data of any length, with any original size up to
// 0xFFFFFFFF and any method, through unpack_module into a sink with an output cap.
//
// Input: byte 0 chooses the form (bit 7: the rest of the input is the whole module as it
// is; else bits 0-1 the method -lh5-, -lh0-, -lh4- or the digit in byte 1, bit 2 a
// packed-size field from bytes 6-9 instead of the data length, bit 3 a wrong header
// sum, bits 4-6 the scale of the original size: the 24-bit field shifted right by 0 to
// 6 bits, or for 7 shifted left by 8 over 0xFF); bytes 1-3 the original size, 4-5 the
// CRC, 6-9 the packed-size field, 10.. the packed data.  Under an original size above
// 4 MiB the packed data is cut to 16 bytes: a sound stream makes up to 16 MiB per block
// header, and what matters there is where the data runs out.  The sink takes at most
// 32 MiB, or with bit 2 of the CRC's high byte set, at most the CRC's low byte times 97
// bytes, and refuses the piece that would pass that.
//
// Checked: the statuses agree with the fields (check_unpack_result) and with the
// sink: exactly `produced` bytes reach it, or the piece it refused on top of them; a
// wrong header sum always gives sum_error; an unknown method produces nothing; -lh0-
// gives the stored bytes themselves, or short_stored when there are too few; fewer bytes
// than the original size only when the -lh4-/-lh5- data ran out; a whole module never
// gives more than its header claims.  Unpacking a shorter original size with the same
// decoder gives a prefix of the same bytes, whatever follows the packed data: no stream
// sees anything of an earlier one.
#include <algorithm>
#include <cstdint>
#include <string>

#include "fuzz/harness.hpp"
#include "optmix/module.hpp"
#include "tools/support/image_builder.hpp"

using namespace fuzzing;
using optmix::UnpackStatus;

namespace {

constexpr std::uint32_t LARGE_ORIGINAL = 4u << 20;
constexpr std::size_t LARGE_ORIGINAL_DATA = 16;
constexpr std::uint64_t OUTPUT_CAP = 32u << 20;
constexpr std::size_t KEPT = 8u << 20;  // the bytes compared between the two unpackings

optmix::lzh::Decoder& decoder() {
  static optmix::lzh::Decoder d;  // reused for every input
  return d;
}

// The module file with the field at `offset` of `width` bytes set to `value` and the
// header sum made right again.
void set_field(Bytes& file, std::size_t offset, unsigned width, std::uint32_t value) {
  optmix::write_le(file.data() + offset, width, value);
  file[optmix::HDR_SUM] = optmix::byte_sum(std::span<const std::uint8_t>(file).subspan(optmix::HDR_METHOD, file[0]));
}

// Unpacks `module` into a sink of `cap` bytes; checks the result against the sink.
optmix::UnpackResult unpack(const Bytes& module, std::uint64_t cap, CappedSink& sink) {
  const optmix::UnpackResult r = optmix::unpack_module(decoder(), module, sink);
  check_unpack_result(r);
  if (r.status == UnpackStatus::stopped) {
    if (!sink.refused()) broken("stopped without a refusal");
    if (r.produced < sink.taken() || r.produced - sink.taken() > 0x10000) broken("stopped with another count");
  } else {
    if (sink.refused()) broken("a refusal not reported as stopped");
    if (r.produced != sink.taken()) broken("produced is not what the sink took");
  }
  if (sink.taken() > cap) broken("the sink took more than its cap");
  optmix::ModuleHeader header;
  const optmix::HeaderStatus hs = optmix::read_module_header(module, header);
  if ((hs == optmix::HeaderStatus::none) != (r.status == UnpackStatus::no_header)) broken("no_header disagrees");
  if ((hs == optmix::HeaderStatus::sum_error) != (r.status == UnpackStatus::sum_error)) broken("sum_error disagrees");
  if (hs == optmix::HeaderStatus::read && (r.status == UnpackStatus::unknown_method) == header.method_known)
    broken("unknown_method disagrees with the header");
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Reader in(data, size);
  const std::uint8_t form = in.byte();

  if (form & 0x80) {
    const Bytes file = in.rest();
    CappedSink sink(OUTPUT_CAP, 0);
    const optmix::UnpackResult r = unpack(file, OUTPUT_CAP, sink);
    const std::uint32_t claimed = file.size() >= optmix::HDR_ORIGINAL_SIZE + 4 ? optmix::read_le(file.data() + optmix::HDR_ORIGINAL_SIZE, 4) : 0;
    if (r.produced > claimed) broken("more bytes than the header claims");
    return 0;
  }

  const std::uint8_t method_byte = in.byte();
  // Sizes of every scale: the 24-bit field shifted right by form bits 4-6, or for 7
  // shifted left over 0xFF, up to 0xFFFFFFFF.
  const std::uint32_t field = method_byte | (in.le(2) << 8);
  const unsigned scale = (form >> 4) & 7;
  const std::uint32_t original = scale == 7 ? (field << 8 | 0xFF) : field >> scale;
  const auto crc = static_cast<std::uint16_t>(in.le(2));
  const std::uint32_t packed_field = in.le(4);
  Bytes packed = in.rest();
  if (original > LARGE_ORIGINAL && packed.size() > LARGE_ORIGINAL_DATA) packed.resize(LARGE_ORIGINAL_DATA);
  const std::uint64_t cap = (crc & 0x0400) ? std::uint64_t{crc & 0xFFu} * 97 : OUTPUT_CAP;

  static constexpr char METHODS[] = {'5', '0', '4'};
  const char method = (form & 3) == 3 ? static_cast<char>(method_byte) : METHODS[form & 3];
  Bytes file = testimg::module_file("FUZZ.BIN", 0x4001, packed, original, crc, method);
  if (form & 4) set_field(file, optmix::HDR_PACKED_SIZE, 4, packed_field);
  const bool sum_broken = (form & 8) != 0;
  if (sum_broken) file[optmix::HDR_SUM] = static_cast<std::uint8_t>(file[optmix::HDR_SUM] + 1);

  CappedSink sink(cap, KEPT);
  const optmix::UnpackResult r = unpack(file, cap, sink);
  if (sum_broken) {
    if (r.status != UnpackStatus::sum_error) broken("a wrong header sum was accepted");
    return 0;
  }
  if (r.status == UnpackStatus::sum_error || r.status == UnpackStatus::no_header) broken("a sound header was refused");
  if (r.header.original_size != original || r.header.stored_name != "FUZZ.BIN") broken("header fields misread");
  const bool known = method == '0' || method == '4' || method == '5';
  if (!known) {
    if (r.status != UnpackStatus::unknown_method) broken("an unknown method was unpacked");
    return 0;
  }
  if (r.status == UnpackStatus::unknown_method) broken("a known method was refused");
  const std::size_t data_at = std::size_t{file[optmix::HDR_SIZE]} + 2;
  const std::size_t data_bytes = std::min<std::uint64_t>(file.size() - data_at, r.header.packed_size);
  if (method == '0') {
    // Stored data is copied from the bytes after the header (the end byte may follow it).
    if ((r.status == UnpackStatus::short_stored) != (original > data_bytes)) broken("short_stored disagrees");
    if (r.status == UnpackStatus::unpacked &&
        !std::equal(sink.kept().begin(), sink.kept().end(), file.begin() + static_cast<std::ptrdiff_t>(data_at)))
      broken("stored data unpacked to other bytes");
    if (r.status == UnpackStatus::unpacked && r.crc_ok != (testimg::crc16(Bytes(file.begin() + static_cast<std::ptrdiff_t>(data_at), file.begin() + static_cast<std::ptrdiff_t>(data_at + original))) == crc))
      broken("the CRC of stored data misjudged");
    return 0;
  }
  if (r.status == UnpackStatus::short_stored) broken("packed data reported short_stored");
  if (r.status == UnpackStatus::unpacked && !r.ran_out && sink.taken() <= KEPT &&
      r.crc_ok != (testimg::crc16(sink.kept()) == crc))
    broken("the CRC of the bytes produced misjudged");

  // A shorter original size gives the first bytes of the same stream, whatever follows
  // the packed data, with the same decoder.
  if (original == 0 || r.status == UnpackStatus::stopped) return 0;
  const std::uint32_t shorter = original - 1 - (crc % original);
  set_field(file, optmix::HDR_ORIGINAL_SIZE, 4, shorter);
  const std::uint64_t packed_end = data_at + std::uint64_t{optmix::read_le(file.data() + optmix::HDR_PACKED_SIZE, 4)};
  if (packed_end <= file.size()) {
    file.resize(static_cast<std::size_t>(packed_end));
    file.insert(file.end(), 64, 0xA5);
  }
  CappedSink again(OUTPUT_CAP, KEPT);
  const optmix::UnpackResult p = unpack(file, OUTPUT_CAP, again);
  if (p.produced != std::min<std::uint64_t>(shorter, r.produced)) broken("a shorter original size gave another count of bytes");
  const std::size_t compared = std::min(again.kept().size(), sink.kept().size());
  if (!std::equal(again.kept().begin(), again.kept().begin() + static_cast<std::ptrdiff_t>(compared), sink.kept().begin()))
    broken("a shorter original size, or other bytes after the packed data, gave other bytes");
  return 0;
}
