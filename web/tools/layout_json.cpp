// layout_json IMAGE: the core's layout document of IMAGE ("optmix-layout") on standard
// output, built on the host from the core's own sources.  The browser tests compare the
// page's module table with it: the page runs the same core compiled to WebAssembly.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

#include "optmix/image.hpp"
#include "optmix/layout.hpp"
#include "optmix/sha256.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: layout_json IMAGE\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  optmix::Image image;
  if (!in.is_open() || in.bad() || optmix::Image::load(bytes, image) != optmix::LoadStatus::loaded) {
    std::fprintf(stderr, "layout_json: %s is no image\n", argv[1]);
    return 1;
  }
  optmix::lzh::Decoder decoder;
  const std::string json =
      optmix::layout_json(optmix::describe_image(image, decoder), argv[1], optmix::sha256(image.file_bytes()));
  std::fputs(json.c_str(), stdout);
  return 0;
}
