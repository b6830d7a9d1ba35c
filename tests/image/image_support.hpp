// Helpers for the image model's tests: loading a built image, window and region bytes,
// stored modules of distinct content, chains placed in a builder, and the expected bytes
// of a region.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <initializer_list>
#include <span>
#include <string>
#include <vector>

#include "optmix/image.hpp"
#include "optmix/module.hpp"
#include "tools/support/image_builder.hpp"

namespace imagetest {

using testimg::Bytes;
using testimg::ImageBuilder;
using L = testimg::StandardLayout;

constexpr std::uint16_t VGA = 0x4013;
constexpr std::uint16_t NET = 0x4011;
constexpr std::uint16_t NET1 = 0x4012;
constexpr std::uint16_t EPA = 0x4002;
constexpr int BOOT0 = 0, BOOT1 = 1, MAIN0 = 2, MAIN1 = 3;

// The image `b` holds, loaded (a test failure when it does not load).
inline optmix::Image loaded(const ImageBuilder& b) {
  optmix::Image image;
  EXPECT_EQ(optmix::Image::load(b.bytes, image), optmix::LoadStatus::loaded);
  return image;
}

// Window bytes [from, to).
inline Bytes window(const optmix::Image& image, std::uint32_t from, std::uint32_t to) {
  const std::span<const std::uint8_t> w = image.window();
  return Bytes(w.begin() + from, w.begin() + to);
}
inline Bytes whole_window(const optmix::Image& image) { return window(image, 0, optmix::WINDOW_SIZE); }

inline Bytes region(const optmix::Image& image, int row) {
  const optmix::Region& r = image.regions()[row];
  return r.in_use() ? window(image, r.start, r.end) : Bytes{};
}

// The bytes of several byte strings one after the other.
inline Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// `content` followed by 0xFF up to `size` bytes: a region's expected bytes.
inline Bytes erased_to(Bytes content, std::size_t size) {
  content.resize(size, 0xFF);
  return content;
}

// The placed form of several module files (each with its sum byte), one after the other.
inline Bytes placed(const std::vector<Bytes>& files) {
  Bytes out;
  for (const Bytes& f : files) {
    const Bytes p = testimg::with_sum_byte(f);
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

// Region `row` as it should be: `files` placed from its start, erased after them.
inline Bytes region_of(const optmix::Image& image, int row, const std::vector<Bytes>& files) {
  const optmix::Region& r = image.regions()[row];
  return erased_to(placed(files), r.end - r.start);
}

// Stored modules of distinct content under 8-byte names ("M007.ROM"): header 35 bytes,
// so the module in a region takes content + 37 bytes.
constexpr std::uint32_t MODULE_OVERHEAD = 37;
inline Bytes module_of(std::uint16_t type_id, std::size_t size, std::uint32_t seed) {
  char name[16];
  std::snprintf(name, sizeof name, "M%03u.ROM", static_cast<unsigned>(seed % 1000));
  return testimg::stored_module(name, type_id, testimg::pseudo_random(size, seed));
}
// A module that takes exactly `length` bytes in a region.
inline Bytes filling(std::uint16_t type_id, std::uint32_t length, std::uint32_t seed) {
  return module_of(type_id, length - MODULE_OVERHEAD, seed);
}
// The bytes a module file takes in a region.
inline std::uint32_t length_of(const Bytes& file) { return static_cast<std::uint32_t>(file.size() + 1); }

// `m` with its packed-size field set to `size` (a length that lies).
inline Bytes with_packed_size(Bytes m, std::uint32_t size) {
  optmix::write_le(m.data() + optmix::HDR_PACKED_SIZE, 4, size);
  return m;
}

// A module of another method ("-lz5-"): its length is sound, its method not ours.
inline Bytes foreign_module(std::uint16_t type_id, std::size_t size, std::uint32_t seed) {
  Bytes m = module_of(type_id, size, seed);
  std::copy_n("-lz5-", 5, m.begin() + optmix::HDR_METHOD);
  m[optmix::HDR_SUM] = optmix::byte_sum(std::span<const std::uint8_t>(m).subspan(optmix::HDR_METHOD, m[0]));
  return m;
}

// The standard image with main regions [C0000, C0000 + size0) and [D0000, D0000 + size1).
inline ImageBuilder sized_regions(std::uint32_t size0, std::uint32_t size1) {
  ImageBuilder b = testimg::standard_image();
  b.main_map(L::main_map_at, L::map_word, L::main0_start, L::main0_start + size0, L::main1_start,
             L::main1_start + size1);
  return b;
}

// Places modules one after the other from `at`; returns the position after them.
inline std::uint32_t chain_into(ImageBuilder& b, std::uint32_t at, const std::vector<Bytes>& files) {
  for (const Bytes& f : files) at = b.add_module(at, f);
  return at;
}

// A 256 KiB image whose only region [C0000, C4000) comes from the packed map and begins
// at the image's first byte; the bytes below the region are not erased.
constexpr std::uint32_t PM_SIZE = 0x40000, PM_START = 0xC0000, PM_END = 0xC4000;
inline ImageBuilder packmap_image(std::uint32_t size = PM_SIZE, std::uint32_t start = PM_START,
                                  std::uint32_t end = PM_END, std::uint32_t high_bits = 0xFFF00000) {
  ImageBuilder b(size);
  for (std::uint32_t p = b.base(); p < start; ++p) b.at(p) = static_cast<std::uint8_t>(p * 7);
  b.pack_map(0x11, high_bits | start, high_bits | end);
  b.erase(start, end);
  return b;
}

// The rows insertion reported as invalid, in order.
inline std::vector<int> invalid_rows(const optmix::InsertResult& r) {
  std::vector<int> rows;
  for (const optmix::InsertEvent& e : r.events) {
    EXPECT_EQ(e.kind, optmix::InsertEvent::Kind::region_invalid);
    rows.push_back(e.row);
  }
  return rows;
}

// Checks an insertion that placed the module in `row`, after reporting `invalid`.
inline void expect_inserted(const optmix::InsertResult& r, int row, std::vector<int> invalid = {}) {
  EXPECT_EQ(r.outcome, optmix::InsertOutcome::inserted);
  EXPECT_EQ(r.row, row);
  EXPECT_EQ(invalid_rows(r), invalid);
}

// Checks an insertion that no region took, after reporting `invalid`.
inline void expect_no_space(const optmix::InsertResult& r, std::vector<int> invalid = {}) {
  EXPECT_EQ(r.outcome, optmix::InsertOutcome::no_space);
  EXPECT_EQ(r.row, -1);
  EXPECT_FALSE(r.replaced);
  EXPECT_EQ(invalid_rows(r), invalid);
}

}  // namespace imagetest
