// The encoder's allocations under a memory limit: a refused allocation gives
// out_of_memory, never an end of the run, and the same object packs normally once memory
// is there again.  The block buffer has its fixed size (it decides where blocks end, and
// so the packed bytes): it is allocated with the other arrays, never a smaller one.
//
// This test program replaces the global operator new: while `refuse_from` is set,
// requests of that many bytes or more fail.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

#include "optmix/lzh.hpp"
#include "tests/lzh/lzh_test_support.hpp"
#include "tools/support/codec_inputs.hpp"

namespace {

std::size_t refuse_from = SIZE_MAX;

void* allocate(std::size_t n) noexcept {
  if (n >= refuse_from) return nullptr;
  return std::malloc(n == 0 ? 1 : n);
}

}  // namespace

void* operator new(std::size_t n) {
  if (void* p = allocate(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using lzhtest::Bytes;
using optmix::lzh::EncodeStatus;

// Sets the limit for one scope.
struct Refusing {
  explicit Refusing(std::size_t from) { refuse_from = from; }
  ~Refusing() { refuse_from = SIZE_MAX; }
};

TEST(EncoderMemoryTest, ArraysThatCannotBeAllocatedGiveOutOfMemory) {
  const Bytes input = codec_inputs::text(100000);
  optmix::lzh::Encoder encoder;
  Bytes packed = {1, 2, 3};
  {
    Refusing limit(64 * 1024);  // the arrays take about 190 KiB in one block
    EXPECT_EQ(encoder.encode(input, packed), EncodeStatus::out_of_memory);
    EXPECT_TRUE(packed.empty());
  }
  EXPECT_EQ(encoder.encode(input, packed), EncodeStatus::packed);
  EXPECT_EQ(packed, lzhtest::compress(input).packed);
}

TEST(EncoderMemoryTest, PackedBytesThatCannotGrowGiveOutOfMemory) {
  const Bytes input = codec_inputs::text(300000);
  optmix::lzh::Encoder encoder;
  Bytes packed;
  ASSERT_EQ(encoder.encode(codec_inputs::text(10), packed), EncodeStatus::incompressible);  // arrays in place
  {
    Refusing limit(32 * 1024);  // the packed bytes need room for a block, up to 96 KiB
    Bytes fresh;
    EXPECT_EQ(encoder.encode(input, fresh), EncodeStatus::out_of_memory);
    EXPECT_TRUE(fresh.empty());
  }
  EXPECT_EQ(encoder.encode(input, packed), EncodeStatus::packed);
  EXPECT_EQ(packed, lzhtest::compress(input).packed);
}

}  // namespace
