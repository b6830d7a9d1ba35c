// Helpers for the codec tests (see lzh_test_support.hpp).
#include "tests/lzh/lzh_test_support.hpp"

#include <algorithm>
#include <memory>
#include <span>

#include "lzh/decoder_internal.hpp"
#include "lzh/encoder_internal.hpp"

namespace lzhtest {

namespace {

using optmix::lzh::detail::BlockCoder;

// The items waiting in the block.
Items buffered_items(const BlockCoder& bc) {
  Items items;
  // Only the first item_count entries are live; each packs the symbol in its low bits and the
  // distance code from ITEM_DISTANCE_SHIFT up, so a literal comes out as (byte, 0).
  for (unsigned i = 0; i < bc.item_count; ++i)
    items.emplace_back(bc.items[i] & optmix::lzh::detail::ITEM_SYMBOL_MASK,
                       bc.items[i] >> optmix::lzh::detail::ITEM_DISTANCE_SHIFT);
  return items;
}

// Keeps every piece and checks its size.
class CheckingSink final : public optmix::lzh::ByteSink {
 public:
  explicit CheckingSink(std::size_t original_size) : original_size_(original_size) {}
  // Always returns true, so a bad piece is recorded as a test failure but never stops the decoder.
  bool take(std::span<const std::uint8_t> piece) override {
    if (piece.empty()) ADD_FAILURE() << "an empty piece";
    if (piece.size() > optmix::lzh::detail::PIECE_BYTES) ADD_FAILURE() << "a piece of " << piece.size() << " bytes";
    bytes.insert(bytes.end(), piece.begin(), piece.end());
    if (bytes.size() > original_size_) ADD_FAILURE() << "more than " << original_size_ << " bytes";
    return true;
  }
  Bytes bytes;

 private:
  std::size_t original_size_;
};

}  // namespace

Compressed compress(const Bytes& input, optmix::lzh::EncodeProgress* progress, bool give_up_when_larger) {
  // A new state on each call, so nothing from an earlier stream reaches this one.
  auto state = std::make_unique<optmix::lzh::detail::EncoderState>();
  Compressed result;
  const optmix::lzh::EncodeStatus status =
      optmix::lzh::detail::encode_stream(*state, input, result.packed, progress, give_up_when_larger);
  EXPECT_NE(status, optmix::lzh::EncodeStatus::out_of_memory);
  result.incompressible = status == optmix::lzh::EncodeStatus::incompressible;
  // When the encoder may give up, its output limit is read as the input bytes taken in; otherwise
  // all of the input counts.
  result.taken_in = give_up_when_larger ? state->coder.out.limit : input.size();
  // Read after encode_stream returns, so these are the items left in the block buffer at the end.
  result.items = buffered_items(state->coder);
  return result;
}

Decompressed decompress(const Bytes& packed, std::size_t original_size, long packed_size) {
  // A negative or too large packed_size means all of packed: with 100 packed bytes, -1 gives 100
  // and 40 gives 40.
  const std::size_t size =
      std::min(packed.size(), packed_size < 0 ? packed.size() : static_cast<std::size_t>(packed_size));
  Decompressed results[2];
  const std::uint8_t fills[2] = {0xA5, 0x5A};
  // Two passes that differ only in the fill bytes after the span; any read past the span can
  // change the second result.
  for (int k = 0; k < 2; ++k) {
    // The span, then other bytes in the same block of memory.
    Bytes memory(packed.begin(), packed.begin() + static_cast<long>(size));
    memory.resize(size + 64, fills[k]);
    auto state = std::make_unique<optmix::lzh::detail::DecoderState>();
    const std::span<const std::uint8_t> span(memory.data(), size);
    optmix::lzh::detail::start_stream(*state, span);
    CheckingSink sink(original_size);
    Decompressed& d = results[k];
    d.status = optmix::lzh::detail::decode_stream(*state, original_size, sink);
    d.out = sink.bytes;
    d.ran_out = d.status == optmix::lzh::DecodeStatus::ran_out;
    // in.next is clipped to the span's size, so bytes_read never exceeds it.
    d.bytes_read = std::min(state->in.next, size);
  }
  if (results[0].out != results[1].out || results[0].status != results[1].status)
    ADD_FAILURE() << "the bytes after the packed data changed the result";
  // The object interface gives the same.
  {
    const Bytes span_bytes(packed.begin(), packed.begin() + static_cast<long>(size));
    optmix::lzh::Decoder decoder;
    Bytes out;
    const optmix::lzh::DecodeStatus status = decoder.decode(span_bytes, original_size, out);
    if (status != results[0].status || out != results[0].out)
      ADD_FAILURE() << "Decoder::decode into a vector gave another result";
  }
  // The second pass only serves the comparison above.
  return results[0];
}

}  // namespace lzhtest
