// What the listing tests share: loading a built image, running the listing with one
// decoder, the listing's text as the command line prints it (its parts joined), and the
// texts that every region's table begins with.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "optmix/image.hpp"
#include "optmix/lzh.hpp"
#include "optmix/report.hpp"
#include "tools/support/image_builder.hpp"

namespace listingtest {

inline const char* const BOOT0 = "BootBlock option rom region 0";
inline const char* const BOOT1 = "BootBlock option rom region 1";
inline const char* const MAIN0 = "Main BIOS option rom region 0";
inline const char* const MAIN1 = "Main BIOS option rom region 1";

inline std::string heading(const std::string& region) {
  return "\n              ******** " + region + " ********\n\n" +
         " No. Item-Name        Original-Size   Compressed-Size Original-File-Name \n" +
         std::string(79, '=') + "\n";
}

// The image built by `b`, loaded; the test fails when it does not load.
inline optmix::Image loaded(const testimg::ImageBuilder& b) {
  optmix::Image image;
  EXPECT_EQ(optmix::Image::load(b.bytes, image), optmix::LoadStatus::loaded);
  return image;
}

// All the parts' texts, one after the other.
inline std::string joined(const std::vector<optmix::ListingPart>& parts) {
  std::string text;
  for (const optmix::ListingPart& part : parts) text += part.text;
  return text;
}

// The listing of `image` with `decoder`; the window is checked unchanged.
inline std::vector<optmix::ListingPart> list(const optmix::Image& image, optmix::lzh::Decoder& decoder) {
  const std::vector<std::uint8_t> before(image.window().begin(), image.window().end());
  std::vector<optmix::ListingPart> parts = optmix::list_combined_modules(image, decoder);
  EXPECT_TRUE(std::equal(before.begin(), before.end(), image.window().begin())) << "the listing changed the window";
  return parts;
}

// The whole listing text of the built image (a fresh decoder).
inline std::string listing_text(const testimg::ImageBuilder& b) {
  optmix::lzh::Decoder decoder;
  return joined(list(loaded(b), decoder));
}

}  // namespace listingtest
