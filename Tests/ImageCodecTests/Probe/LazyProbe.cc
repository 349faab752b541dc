// A program linked to the codec alone: it reports which image format libraries are mapped
// before and after decoding the file named by its argument, one line each.
#include "ImageCodec/ImageCodec.hpp"

#include <cstdio>
#include <fstream>
#include <string>

namespace {

std::string mappedFormatLibraries() {
  std::ifstream maps("/proc/self/maps");
  std::string line, found;
  for (const char *name :
       {"libjpeg", "libpng", "libheif", "libwebp", "libexif", "libtiff", "libgif", "liblcms2"}) {
    maps.clear();
    maps.seekg(0);
    while (std::getline(maps, line))
      if (line.find(std::string("/") + name) != std::string::npos) {
        found += std::string(name) + " ";
        break;
      }
  }
  return found.empty() ? "none" : found;
}

} // namespace

int main(int argc, char **argv) {
  std::printf("before: %s\n", mappedFormatLibraries().c_str());
  if (argc > 1) {
    const vkl::image::DecodedImage image = vkl::image::decodeFile(argv[1]);
    std::printf("decoded: %d x %d\n", image.width, image.height);
  }
  std::printf("after: %s\n", mappedFormatLibraries().c_str());
  return 0;
}
