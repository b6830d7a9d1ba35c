// An example of a program on the OPTMIX core: it reads a BIOS image, loads it into the
// image model and prints, for each region in use, its modules (item, sizes, stored name)
// found by walking the region's chain, then the tool's own listing of the same image.
//
//   list_image IMAGE
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

#include "optmix/image.hpp"
#include "optmix/items.hpp"
#include "optmix/lzh.hpp"
#include "optmix/module.hpp"
#include "optmix/report.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: list_image IMAGE\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.good() && !in.eof()) {
    std::fprintf(stderr, "%s: cannot be read\n", argv[1]);
    return 1;
  }

  optmix::Image image;
  if (optmix::Image::load(bytes, image) != optmix::LoadStatus::loaded) {
    std::fprintf(stderr, "%s: not an image this library knows\n", argv[1]);
    return 1;
  }

  // The chains, walked with the cursor every operation of the library uses.
  for (int row = 0; row < optmix::REGION_COUNT; ++row) {
    const optmix::Region& region = image.regions()[row];
    if (!region.in_use()) continue;
    std::printf("%s: %05X..%05X%s\n", region.name, region.start, region.end,
                image.region_damaged(row) ? " (damaged)" : "");
    for (optmix::ChainCursor c = image.chain(row); c.step().kind == optmix::ChainKind::module && c.fits(); c.next()) {
      optmix::ModuleHeader header;
      const auto module = image.window().subspan(c.step().pos, static_cast<std::size_t>(c.step().length));
      if (optmix::read_module_header(module, header) != optmix::HeaderStatus::read) break;
      const int item = optmix::find_item_by_type_id(header.load.segment);
      std::printf("  %-16s %04X:%04X %8u -> %8u  %s\n", item >= 0 ? optmix::item_table[item].name : "(other)",
                  header.load.segment, header.load.offset, header.original_size, header.packed_size,
                  header.stored_name.c_str());
    }
  }

  // The same image as the command line's /D shows it.
  optmix::lzh::Decoder decoder;
  for (const optmix::ListingPart& part : optmix::list_combined_modules(image, decoder))
    std::fputs(part.text.c_str(), stdout);
  return 0;
}
