// Two images worked on at once in one process, on two threads, each with its own Image,
// Encoder and Decoder: every result equals the same work done on one thread.  Nothing of
// the core is shared between the two (the sanitizer build runs this too).
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <thread>
#include <vector>

#include "optmix/image.hpp"
#include "optmix/lzh.hpp"
#include "optmix/module.hpp"
#include "tests/format/format_support.hpp"
#include "tests/image/image_support.hpp"
#include "tools/support/codec_inputs.hpp"
#include "tools/support/image_builder.hpp"

namespace {

using namespace optmix;
using namespace imagetest;

// Everything one piece of work gives back, to compare.
struct WorkResult {
  LoadStatus load = LoadStatus::unknown_maps;
  PackStatus pack = PackStatus::out_of_memory;
  Bytes packed_file;
  InsertOutcome outcome = InsertOutcome::no_space;
  int row = -1;
  bool replaced = false;
  std::uint32_t position = 0;
  Bytes after_insert;
  bool released = false;
  Bytes after_release;
  std::vector<std::array<std::uint32_t, 3>> chain;  // kind, position, type id of every step
  UnpackStatus unpack = UnpackStatus::no_header;
  bool crc_ok = false;
  Bytes unpacked;
  Bytes stored_unpacked;

  bool operator==(const WorkResult&) const = default;
};

// An image with modules in both main regions, different for each seed.
ImageBuilder image_for(std::uint32_t seed) {
  ImageBuilder b = testimg::standard_image();
  chain_into(b, L::main0_start, {module_of(NET, 3000 + seed, seed), module_of(EPA, 500, seed + 1)});
  chain_into(b, L::main1_start, {module_of(EPA, 700, seed + 2), module_of(NET1, 100, seed + 3)});
  return b;
}

// Load, pack a module, insert it (replacing one), release another, walk the chains, find
// and unpack: the work the command line does for one image.
WorkResult work(const Bytes& image_file, const Bytes& input, std::uint16_t type_id) {
  WorkResult w;
  Image image;
  lzh::Encoder encoder;
  lzh::Decoder decoder;
  w.load = Image::load(image_file, image);
  if (w.load != LoadStatus::loaded) return w;
  PackedModule packed;
  w.pack = pack_module(encoder, input, "INPUT.BIN", LoadAddress{type_id, 0}, packed);
  w.packed_file = packed.file;
  const InsertResult r = image.insert_module(packed.file, type_id, image.default_group());
  w.outcome = r.outcome;
  w.row = r.row;
  w.replaced = r.replaced;
  w.position = r.position;
  w.after_insert.assign(image.file_bytes().begin(), image.file_bytes().end());
  w.released = image.release_module(EPA, RegionGroup::main);
  w.after_release.assign(image.file_bytes().begin(), image.file_bytes().end());
  for (int row = 0; row < REGION_COUNT; ++row)
    for (ChainCursor c = image.chain(row);; c.next()) {
      const ChainStep& s = c.step();
      w.chain.push_back({static_cast<std::uint32_t>(s.kind), s.pos, s.type_id});
      if ((s.kind != ChainKind::module && s.kind != ChainKind::invalid) || !c.fits()) break;
    }
  if (const std::optional<FoundModule> found = image.find_module(type_id, RegionGroup::main)) {
    formattest::CollectSink sink;
    const UnpackResult u = unpack_module(decoder, image.module_bytes(*found), sink);
    w.unpack = u.status;
    w.crc_ok = u.crc_ok;
    w.unpacked = std::move(sink.bytes);
  }
  if (const std::optional<FoundModule> net1 = image.find_module(NET1, RegionGroup::main))
    w.stored_unpacked = formattest::unpack(decoder, image.module_bytes(*net1)).bytes;
  return w;
}

TEST(TwoThreads, TwoImagesAtOnceGiveWhatOneThreadGives) {
  struct Job {
    Bytes image;
    Bytes input;
    std::uint16_t type_id;
  };
  const Job jobs[2] = {
      {image_for(10).bytes, codec_inputs::synthetic_x86(60000, 7), NET},
      {image_for(20).bytes, codec_inputs::text(90000, 8), VGA},
  };
  // One thread, one after the other.
  const WorkResult expected[2] = {work(jobs[0].image, jobs[0].input, jobs[0].type_id),
                                  work(jobs[1].image, jobs[1].input, jobs[1].type_id)};
  for (int j = 0; j < 2; ++j) {
    SCOPED_TRACE(j);
    ASSERT_EQ(expected[j].load, LoadStatus::loaded);
    ASSERT_EQ(expected[j].pack, PackStatus::packed);
    ASSERT_EQ(expected[j].outcome, InsertOutcome::inserted);
    EXPECT_TRUE(expected[j].released);
    ASSERT_EQ(expected[j].unpack, UnpackStatus::unpacked);
    EXPECT_TRUE(expected[j].crc_ok);
    EXPECT_EQ(expected[j].unpacked, jobs[j].input);
    EXPECT_FALSE(expected[j].stored_unpacked.empty());
  }
  EXPECT_TRUE(expected[0].replaced);   // the NET module of region 0
  EXPECT_FALSE(expected[1].replaced);  // no VGA module before
  EXPECT_NE(expected[0].after_release, expected[1].after_release);

  // Two threads at once, a few times over so that the work overlaps in different ways.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::optional<WorkResult> got[2];
    std::thread threads[2];
    for (int j = 0; j < 2; ++j)
      threads[j] = std::thread([&, j] { got[j] = work(jobs[j].image, jobs[j].input, jobs[j].type_id); });
    for (std::thread& t : threads) t.join();
    for (int j = 0; j < 2; ++j) {
      SCOPED_TRACE(j);
      ASSERT_TRUE(got[j].has_value());
      EXPECT_TRUE(*got[j] == expected[j]);
      EXPECT_EQ(got[j]->packed_file, expected[j].packed_file);
      EXPECT_EQ(got[j]->after_release, expected[j].after_release);
    }
  }
}

}  // namespace
