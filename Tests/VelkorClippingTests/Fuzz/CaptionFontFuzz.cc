// Any byte string given to the caption font reader is either read or refused with a RunError;
// a font it reads can size text and has a family name in valid UTF-8.
#include "FuzzDriver.hpp"

#include "VelkorClipping/CaptionFont.hpp"
#include "VelkorCLI/RunError.hpp"

#include "PlatformSupport/UTF8.hpp"

#include "SfntBuilder.hpp"

#include <cstdlib>
#include <string>

std::vector<std::vector<std::uint8_t>> fuzzSeeds() {
  using namespace vkl::testsupport;
  const std::string seeds[] = {
      sfnt(simpleFace("Face")),
      collection({simpleFace("One"), simpleFace("Two", 700), simpleFace("Three")}),
      squareFont(),
      sfnt({{"head", headTable(2048)},
            {"hhea", hheaTable(1600, -400)},
            {"name", nameTable({{1, 1, "Caf\x8E"}, {3, 16, utf16be("Typographic")}})}}),
  };
  std::vector<std::vector<std::uint8_t>> bytes;
  for (const auto &seed : seeds)
    bytes.emplace_back(seed.begin(), seed.end());
  return bytes;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char *>(data), size);
  for (const int index : {0, 2, 7, -1}) {
    try {
      const auto font = vkl::CaptionFont::parse(bytes, "/fuzz/font.ttf", index);
      if (font.index != index || font.unitsPerEm <= 0 || font.ascent + font.descent <= 0 ||
          font.family.empty() || !vkl::isValidUTF8(font.family) || font.weight < 0 ||
          font.weight > 0xFFFF)
        std::abort();
    } catch (const vkl::RunError &) {
    }
  }
  return 0;
}
