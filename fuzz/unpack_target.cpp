// Fuzz target "unpack": packed data of any length, with any original size up to
// 0xFFFFFFFF and any method, through unpack_file.
//
// Input: byte 0 chooses the form (bit 7: the rest of the input is the whole module file
// as it is; else bits 0-1 the method -lh5-, -lh0-, -lh4- or the digit in byte 1, bit 2 a
// packed-size field from bytes 6-9 instead of the data length, bit 3 a wrong header
// sum, bits 4-6 the scale of the original size: the 24-bit field shifted right by 0 to
// 6 bits, or for 7 shifted left by 8 over 0xFF); bytes 1-3 the original size, 4-5 the
// CRC, 6-9 the packed-size field, 10.. the packed data.  Under an original size above
// 4 MiB the packed data is cut to 16 bytes: a sound stream makes up to 16 MiB per block
// header, and what matters there is where the data runs out.
//
// Checked: the run ends only through fatal (exit code 1), always for a wrong header sum;
// otherwise "original.tmp" holds at most the original size: all of it for -lh0- (the
// data itself), fewer bytes only when -lh4-/-lh5- data ran out, which is reported as
// "CRC error in FUZZ.BIN", and nothing for an unknown method; a whole module file never
// gives more than its header claims.  Unpacking a shorter original size gives a prefix
// of the same bytes, whatever follows the packed data in the file.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>

#include "driver/reset.hpp"
#include "fuzz/harness.hpp"
#include "image/format/module.hpp"
#include "image/pack.hpp"
#include "lzh/lzh.hpp"
#include "tools/support/image_builder.hpp"

using namespace fuzzing;

namespace {

constexpr const char* MODULE_NAME = "module.bin";
constexpr const char* ERRORS_NAME = "errors.txt";
constexpr std::uint32_t LARGE_ORIGINAL = 4u << 20;
constexpr std::size_t LARGE_ORIGINAL_DATA = 16;
constexpr char CRC_ERROR[] = "CRC error in FUZZ.BIN\n";

// What unpacking printed on standard error, in ERRORS_NAME.
struct StderrToFile {
  int saved = capture_output(stderr, ERRORS_NAME);
  ~StderrToFile() { restore_output(stderr, saved); }
};

// Unpacks MODULE_NAME; true when it ran to its end, false when it ended the run.
// `errors` receives what it printed on standard error.
bool unpack(bool sum_broken, std::string& errors) {
  bool ended = false;
  {
    StderrToFile capture;
    try {
      unpack_file(MODULE_NAME);
    } catch (const RunEnded& e) {
      if (e.status != 1) broken("unpacking ended the run with " + std::to_string(e.status));
      ended = true;
    }
  }
  const Bytes printed = read_file(ERRORS_NAME);
  errors.assign(printed.begin(), printed.end());
  std::remove(ERRORS_NAME);
  if (ended) return false;
  if (sum_broken) broken("a wrong header sum was accepted");
  if (!file_exists(UNPACKED_FILE_NAME)) broken("no original.tmp after unpacking");
  return true;
}

// The module file with the field at `offset` of `width` bytes set to `value` and the
// header sum made right again.
void set_field(Bytes& file, std::size_t offset, unsigned width, std::uint32_t value) {
  write_le(file.data() + offset, width, value);
  file[HDR_SUM] = header_sum(file.data(), file[HDR_SIZE]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  InputScope scope;
  Reader in(data, size);
  const std::uint8_t form = in.byte();

  std::string errors;
  if (form & 0x80) {
    const Bytes file = in.rest();
    write_file(MODULE_NAME, file);
    if (!unpack(false, errors)) return 0;
    const std::uint32_t claimed = file.size() > HDR_ORIGINAL_SIZE + 4 ? read_le(file.data() + HDR_ORIGINAL_SIZE, 4) : 0;
    if (read_file(UNPACKED_FILE_NAME).size() > claimed) broken("more bytes than the header claims");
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

  static constexpr char METHODS[] = {'5', '0', '4'};
  const char method = (form & 3) == 3 ? static_cast<char>(method_byte) : METHODS[form & 3];
  Bytes file = testimg::module_file("FUZZ.BIN", 0x4001, packed, original, crc, method);
  if (form & 4) set_field(file, HDR_PACKED_SIZE, 4, packed_field);
  const bool sum_broken = (form & 8) != 0;
  if (sum_broken) file[HDR_SUM] = static_cast<std::uint8_t>(file[HDR_SUM] + 1);
  write_file(MODULE_NAME, file);

  if (!unpack(sum_broken, errors)) return 0;
  const Bytes output = read_file(UNPACKED_FILE_NAME);
  const bool known = method == '0' || method == '4' || method == '5';
  if (!known) {
    if (!output.empty()) broken("an unknown method produced bytes");
    return 0;
  }
  if (output.size() > original) broken("output is longer than the original size");
  if (output.size() < original && (method == '0' || errors != CRC_ERROR))
    broken("output is shorter than the original size without the data running out");
  // Stored data is copied from the bytes after the header (the end byte may follow it).
  const std::size_t data_at = std::size_t{file[HDR_SIZE]} + 2;
  if (method == '0' && (file.size() - data_at < output.size() ||
                        !std::equal(output.begin(), output.end(), file.begin() + data_at)))
    broken("stored data unpacked to other bytes");

  // A shorter original size gives the first bytes of the same stream when decoded from
  // the same start.  Damaged data may read what an earlier stream left: ring bytes
  // before the stream's first byte, and a table kept by a code whose lengths are all 0;
  // so the unpacking state starts afresh, as in a new run.
  if (original == 0) return 0;
  reset_all_state();
  // Nothing after the packed size is read either: other bytes there change nothing.
  const std::uint32_t shorter = original - 1 - (crc % original);
  set_field(file, HDR_ORIGINAL_SIZE, 4, shorter);
  const std::uint64_t packed_end = data_at + std::uint64_t{read_le(file.data() + HDR_PACKED_SIZE, 4)};
  if (packed_end <= file.size()) {
    file.resize(static_cast<std::size_t>(packed_end));
    file.insert(file.end(), 64, 0xA5);
  }
  write_file(MODULE_NAME, file);
  if (!unpack(false, errors)) broken("a shorter original size ended the run");
  // The data runs out at the same item whatever size is asked for.
  const Bytes prefix = read_file(UNPACKED_FILE_NAME);
  if (prefix.size() != std::min<std::size_t>(shorter, output.size()) ||
      !std::equal(prefix.begin(), prefix.end(), output.begin()))
    broken("a shorter original size, or other bytes after the packed data, gave other bytes");
  return 0;
}
