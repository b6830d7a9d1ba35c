// Encode and decode throughput of the -lh5- codec over a table of generated inputs
// (x86 machine code, text, an 8-bit picture, zeros, random bytes) at 64 KiB and 1 MiB,
// memory to memory.  One Encoder and one Decoder serve every iteration, as they serve
// every module of a run; the CRC runs as it does when packing and unpacking.  Each
// stream is checked once, outside the timed loop.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>

#include "host_code.hpp"
#include "optmix/lzh.hpp"
#include "optmix/module.hpp"

namespace {

using codec_inputs::Bytes;

// Compresses `input`; with `unlimited` the stream is finished even when it does not
// shrink, so that such data still yields a whole (expanded) stream to decode.
Bytes compress(const Bytes& input, bool unlimited, bool* incompressible) {
  optmix::lzh::Encoder encoder;
  Bytes out;
  *incompressible = encoder.encode(input, out, nullptr, !unlimited) != optmix::lzh::EncodeStatus::packed;
  return out;
}

// Runs the pieces through the CRC, as unpacking does.
class CrcSink final : public optmix::lzh::ByteSink {
 public:
  bool take(std::span<const std::uint8_t> piece) override {
    crc = optmix::crc16(piece, crc);
    return true;
  }
  std::uint16_t crc = 0;
};

// Decodes `size` bytes of `packed`, running the CRC over the output.  Returns the CRC.
std::uint16_t decompress(optmix::lzh::Decoder& decoder, const Bytes& packed, std::size_t size) {
  CrcSink sink;
  decoder.decode(packed, size, sink);
  return sink.crc;
}

// CRC-16 of `data`.
std::uint16_t crc16_of(const Bytes& data) { return optmix::crc16(data); }

const codec_inputs::NamedInput& named(const benchmark::State& state) {
  return codec_inputs::bench_input_table()[static_cast<std::size_t>(state.range(0))];
}

void BM_encode(benchmark::State& state) {
  const auto& input_kind = named(state);
  const Bytes input = input_kind.make(static_cast<std::size_t>(state.range(1)));
  bool incompressible = false;
  const Bytes once = compress(input, false, &incompressible);

  optmix::lzh::Encoder encoder;
  Bytes packed;
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    std::uint16_t crc = optmix::crc16(input);
    encoder.encode(input, packed);
    bytes += input.size();
    benchmark::DoNotOptimize(crc);
    benchmark::DoNotOptimize(packed.data());
  }
  if (packed != once) state.SkipWithError("the stream differs between runs");
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  char label[96];
  if (incompressible) {
    std::snprintf(label, sizeof label, "%s, incompressible", input_kind.name);
  } else {
    std::snprintf(label, sizeof label, "%s, packed to %.1f%%", input_kind.name,
                  100.0 * static_cast<double>(once.size()) / static_cast<double>(input.size()));
  }
  state.SetLabel(label);
}

void BM_decode(benchmark::State& state) {
  const auto& input_kind = named(state);
  const Bytes input = input_kind.make(static_cast<std::size_t>(state.range(1)));
  bool incompressible = false;
  Bytes packed = compress(input, false, &incompressible);
  const bool expanded = incompressible;
  if (expanded) packed = compress(input, true, &incompressible);

  optmix::lzh::Decoder decoder;
  const std::uint16_t expected_crc = crc16_of(input);
  if (decompress(decoder, packed, input.size()) != expected_crc)
    state.SkipWithError("decoded data differs from the input");
  for (auto _ : state) {
    benchmark::DoNotOptimize(decompress(decoder, packed, input.size()));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
  state.SetLabel(std::string(input_kind.name) + (expanded ? ", expanded stream" : ""));
}

}  // namespace

// One encode and one decode benchmark per named input and size, e.g. "encode/x86/1MiB";
// each passes (input index, size) to the benchmark body.
int main(int argc, char** argv) {
  const auto& table = codec_inputs::bench_input_table();
  const struct {
    const char* name;
    void (*body)(benchmark::State&);
  } kinds[] = {{"encode", BM_encode}, {"decode", BM_decode}};
  for (const auto& kind : kinds) {
    for (std::size_t i = 0; i < table.size(); ++i) {
      for (std::int64_t size : {64 * 1024, 1024 * 1024}) {
        std::string name = std::string(kind.name) + "/" + table[i].name + "/" + (size == 64 * 1024 ? "64KiB" : "1MiB");
        benchmark::RegisterBenchmark(name.c_str(), kind.body)
            ->Args({static_cast<std::int64_t>(i), size})
            ->Unit(benchmark::kMillisecond);
      }
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
