#include "ImageFormats/Raster.hpp"

#include <cstdlib>

namespace vkl::image::internal {
namespace {

constexpr std::size_t kFileHeaderBytes = 14;
constexpr std::uint32_t kUncompressed = 0;

[[noreturn]] void fail(const char *what) { throw ImageCodecError(std::string("bmp: ") + what); }

std::uint32_t u32At(std::span<const std::uint8_t> b, std::size_t at) {
  return std::uint32_t{b[at]} | (std::uint32_t{b[at + 1]} << 8) | (std::uint32_t{b[at + 2]} << 16) |
         (std::uint32_t{b[at + 3]} << 24);
}
std::uint16_t u16At(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

} // namespace

// Uncompressed Windows bitmaps of 1, 4, 8 (palette), 24 and 32 bits; other compressions are
// refused rather than guessed.
Raster decodeBMP(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kFileHeaderBytes + 40)
    fail("truncated header");
  const std::uint32_t dataOffset = u32At(bytes, 10);
  const std::uint32_t infoSize = u32At(bytes, 14);
  if (infoSize < 40 || infoSize > bytes.size() - kFileHeaderBytes)
    fail("unsupported header");
  const std::int32_t width = static_cast<std::int32_t>(u32At(bytes, 18));
  const std::int32_t rawHeight = static_cast<std::int32_t>(u32At(bytes, 22));
  const std::uint16_t bits = u16At(bytes, 28);
  const std::uint32_t compression = u32At(bytes, 30);
  std::uint32_t paletteCount = u32At(bytes, 46);
  if (compression != kUncompressed)
    fail("compressed bitmaps are not supported");
  if (bits != 1 && bits != 4 && bits != 8 && bits != 24 && bits != 32)
    fail("unsupported bit depth");
  const bool bottomUp = rawHeight > 0;
  const std::int64_t height = std::llabs(static_cast<long long>(rawHeight));
  checkDimensions("bmp", width, height);

  const std::size_t paletteAt = kFileHeaderBytes + infoSize;
  if (bits <= 8) {
    if (paletteCount == 0 || paletteCount > (1u << bits))
      paletteCount = 1u << bits;
    if (paletteAt + std::size_t{paletteCount} * 4 > bytes.size())
      fail("truncated palette");
  }
  const std::size_t rowBytes = ((static_cast<std::size_t>(width) * bits + 31) / 32) * 4;
  if (dataOffset > bytes.size() ||
      rowBytes * static_cast<std::size_t>(height) > bytes.size() - dataOffset)
    fail("truncated pixels");

  Raster raster;
  raster.width = width;
  raster.height = static_cast<int>(height);
  raster.layout = Layout::rgb;
  raster.samples = allocateSamples("bmp", width, height, 3);
  for (std::int64_t y = 0; y < height; ++y) {
    const std::size_t stored = static_cast<std::size_t>(bottomUp ? height - 1 - y : y);
    const std::uint8_t *row = bytes.data() + dataOffset + stored * rowBytes;
    std::uint8_t *out = raster.samples.data() + static_cast<std::size_t>(y) * width * 3;
    for (std::int32_t x = 0; x < width; ++x, out += 3) {
      const std::uint8_t *bgr = nullptr;
      if (bits <= 8) {
        const std::size_t bit = static_cast<std::size_t>(x) * bits;
        const unsigned index = (row[bit / 8] >> (8 - bits - bit % 8)) & ((1u << bits) - 1);
        if (index >= paletteCount)
          fail("palette index out of range");
        bgr = bytes.data() + paletteAt + std::size_t{index} * 4;
      } else {
        bgr = row + static_cast<std::size_t>(x) * (bits / 8);
      }
      out[0] = bgr[2];
      out[1] = bgr[1];
      out[2] = bgr[0];
    }
  }
  return raster;
}

} // namespace vkl::image::internal
