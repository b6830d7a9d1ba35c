// The -lh5- codec, memory to memory.  It knows nothing of files, module headers or CRCs:
// an Encoder turns bytes into packed bytes, a Decoder packed bytes back into bytes.
// Each keeps its tables and arrays in itself; a caller owns it and may reuse it for any
// number of streams.  Two objects never share anything, so two threads with two objects
// never meet.  Nothing here prints, touches a file or ends the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace optmix::lzh {

// The codec's fixed constants; none is configurable.
inline constexpr unsigned DICT_BITS = 13;               // bits of a match distance
inline constexpr unsigned DICT_SIZE = 1u << DICT_BITS;  // 8192: the dictionary, the decoder's history
inline constexpr unsigned MAX_MATCH = 256;              // longest match
inline constexpr unsigned MIN_MATCH = 3;                // shortest match sent as a match
inline constexpr unsigned LITLEN_SYMBOLS = 510;         // 0..255 literals, 256 + (len - 3)
inline constexpr unsigned DIST_SYMBOLS = 14;            // bit length (0..13) of distance - 1
inline constexpr unsigned PRE_SYMBOLS = 19;             // 0..2 zero runs, 3..18 lengths 1..16
inline constexpr unsigned MAX_CODE_BITS = 16;           // longest Huffman code

// What the encoder reports while it works, for a caller that shows progress.  Both calls
// come from inside Encoder::encode, in stream order.
class EncodeProgress {
 public:
  virtual ~EncodeProgress() = default;
  // The dictionary slid: 8,192 more input bytes were taken in (fewer, or none, at the end).
  // Once per slide, never for the first fill.
  virtual void dictionary_slid() {}
  // A code overflowed 16 bits and one leaf was moved: once per unit of code space.
  virtual void code_overflow() {}
};

enum class EncodeStatus {
  packed,          // `packed` holds the whole -lh5- stream, smaller than the input
  incompressible,  // a packed byte was due while the packed bytes were not fewer than the
                   // input bytes taken in so far: the input is to be stored instead
  out_of_memory,   // the encoder's arrays could not be allocated
};

// The compressor.  Its arrays (about 480 KiB) are allocated at the first encode and kept.
class Encoder {
 public:
  Encoder();
  ~Encoder();
  Encoder(Encoder&&) noexcept;
  Encoder& operator=(Encoder&&) noexcept;
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  // Compresses `input` into `packed` (replaced).  The output is the published -lh5- form,
  // bit for bit what this tool has always written for the same input.  The input is
  // taken in as a stream is: the first 8,448 bytes, then 8,192 at every slide; a packed
  // byte due while the packed bytes are not fewer than the bytes taken in gives
  // `incompressible` (and `packed` holds what was written until then).  With
  // `give_up_when_larger` false the stream is always finished (benchmarks of data that
  // does not shrink).  `progress` may be null.
  EncodeStatus encode(std::span<const std::uint8_t> input, std::vector<std::uint8_t>& packed,
                      EncodeProgress* progress = nullptr, bool give_up_when_larger = true);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

enum class DecodeStatus {
  complete,   // all original_size bytes were produced
  ran_out,    // the packed data ended first: the bytes before the first item that needed
              // bits past it were produced, that item and everything after it not
  bad_table,  // a code-length set in the data is damaged (a length above 16, or a code
              // space not exactly filled, or a single-form symbol outside its alphabet)
  stopped,    // the sink refused a piece
};

// Where decoded bytes go, in order, in pieces.  A piece is valid only during the call.
// Returning false stops decoding (DecodeStatus::stopped).
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual bool take(std::span<const std::uint8_t> piece) = 0;
};

// A sink that appends every piece to a vector the caller owns.
class VectorSink final : public ByteSink {
 public:
  explicit VectorSink(std::vector<std::uint8_t>& out) : out_(out) {}
  bool take(std::span<const std::uint8_t> piece) override {
    out_.insert(out_.end(), piece.begin(), piece.end());
    return true;
  }

 private:
  std::vector<std::uint8_t>& out_;
};

// The decompressor.  Its tables and its history (about 90 KiB) live in the object and are
// allocated with it (a failure throws std::bad_alloc, as any construction may).
class Decoder {
 public:
  Decoder();
  ~Decoder();
  Decoder(Decoder&&) noexcept;
  Decoder& operator=(Decoder&&) noexcept;
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // Decodes `packed` (untrusted: never read outside the span; the bits after it read as
  // zeros) into at most `original_size` bytes, handed to `sink` in order, in pieces of at
  // most 64 KiB.  A sound stream never needs bits past its data: the first literal or
  // match that does (its distance and any block header read on the way included) is not
  // produced and decoding ends with `ran_out`.  Memory stays bounded whatever
  // original_size says; the history starts as zeros for every stream.
  DecodeStatus decode(std::span<const std::uint8_t> packed, std::uint64_t original_size, ByteSink& sink);

  // The same into `out` (replaced), which holds the bytes produced whatever the status
  // (std::bad_alloc when `out` cannot grow: the sink form keeps memory bounded).
  DecodeStatus decode(std::span<const std::uint8_t> packed, std::uint64_t original_size,
                      std::vector<std::uint8_t>& out);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace optmix::lzh
