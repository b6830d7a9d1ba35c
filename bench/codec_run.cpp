// One run of the codec over files, as the pack and unpack drivers make it, for counting
// instructions under callgrind (measure_codec.sh) and timing against other tools
// (measure_peers.sh):
//   codec_run pack INPUT OUTPUT           compress INPUT into OUTPUT
//   codec_run unpack INPUT OUTPUT SIZE    expand SIZE bytes of INPUT into OUTPUT
//   codec_run make KIND SIZE OUTPUT       write a generated benchmark input
// The file is read whole into memory first and the result written from memory, as the
// tool does; the CRC of the original bytes is computed, as packing and unpacking do.
// Exit code 0, or 2 on a usage or file error.  "pack" prints "incompressible" when the
// input does not shrink (OUTPUT then holds the packed bytes written until the encoder
// gave up).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "host_code.hpp"
#include "optmix/lzh.hpp"
#include "optmix/module.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

int usage() {
  std::fputs("usage: codec_run pack IN OUT | unpack IN OUT SIZE | make KIND SIZE OUT\n", stderr);
  return 2;
}

std::FILE* open_or_die(const char* name, const char* mode) {
  std::FILE* f = std::fopen(name, mode);
  if (f == nullptr) {
    std::perror(name);
    std::exit(2);
  }
  return f;
}

// The whole file, read into storage of its size at once.
Bytes read_file(const char* name) {
  std::FILE* f = open_or_die(name, "rb");
  std::fseek(f, 0, SEEK_END);
  const long size = std::ftell(f);
  std::rewind(f);
  Bytes data(size > 0 ? static_cast<std::size_t>(size) : 0);
  data.resize(std::fread(data.data(), 1, data.size(), f));
  std::fclose(f);
  return data;
}

int pack(const char* in, const char* out) {
  const Bytes input = read_file(in);
  volatile std::uint16_t crc = optmix::crc16(input);  // packing runs the CRC over the input
  (void)crc;
  Bytes packed;
  optmix::lzh::Encoder encoder;
  const optmix::lzh::EncodeStatus status = encoder.encode(input, packed);
  if (status == optmix::lzh::EncodeStatus::out_of_memory) {
    std::fputs("out of memory\n", stderr);
    return 2;
  }
  if (status == optmix::lzh::EncodeStatus::incompressible) std::puts("incompressible");
  std::FILE* f = open_or_die(out, "wb");
  std::fwrite(packed.data(), 1, packed.size(), f);
  std::fclose(f);
  return 0;
}

// Writes every piece to the output file through the CRC.
class FileSink final : public optmix::lzh::ByteSink {
 public:
  explicit FileSink(std::FILE* out) : out_(out) {}
  bool take(std::span<const std::uint8_t> piece) override {
    crc = optmix::crc16(piece, crc);
    return std::fwrite(piece.data(), 1, piece.size(), out_) == piece.size();
  }

 private:
  std::FILE* out_;
  std::uint16_t crc = 0;
};

int unpack(const char* in, const char* out, unsigned long size) {
  const Bytes packed = read_file(in);
  std::FILE* output = open_or_die(out, "wb");
  FileSink sink(output);
  optmix::lzh::Decoder decoder;
  const optmix::lzh::DecodeStatus status = decoder.decode(packed, size, sink);
  std::fclose(output);
  if (status != optmix::lzh::DecodeStatus::complete) std::puts("not complete");
  return 0;
}

int make(const char* kind, unsigned long size, const char* out) {
  for (const auto& named : codec_inputs::bench_input_table()) {
    if (std::strcmp(named.name, kind) != 0) continue;
    codec_inputs::Bytes data = named.make(size);
    std::FILE* f = open_or_die(out, "wb");
    std::fwrite(data.data(), 1, data.size(), f);
    std::fclose(f);
    return 0;
  }
  return usage();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "pack") == 0) return pack(argv[2], argv[3]);
  if (argc == 5 && std::strcmp(argv[1], "unpack") == 0)
    return unpack(argv[2], argv[3], std::strtoul(argv[4], nullptr, 10));
  if (argc == 5 && std::strcmp(argv[1], "make") == 0) return make(argv[2], std::strtoul(argv[3], nullptr, 10), argv[4]);
  return usage();
}
