#include "ImageCodec/Orientation.hpp"

#include <cstddef>
#include <cstring>

namespace vkl::image {

Pixels oriented(Pixels pixels, int orientation) {
  if (orientation < 2 || orientation > 8)
    return pixels;
  const std::size_t w = static_cast<std::size_t>(pixels.width);
  const std::size_t h = static_cast<std::size_t>(pixels.height);
  const std::size_t c = static_cast<std::size_t>(pixels.channels);
  const bool swaps = orientation >= 5;
  const std::size_t outW = swaps ? h : w;
  const std::size_t outH = swaps ? w : h;
  std::vector<std::uint8_t> out(pixels.bytes.size());
  for (std::size_t y = 0; y < outH; ++y) {
    for (std::size_t x = 0; x < outW; ++x) {
      std::size_t sx = 0, sy = 0;
      switch (orientation) {
      case 2:
        sx = w - 1 - x;
        sy = y;
        break;
      case 3:
        sx = w - 1 - x;
        sy = h - 1 - y;
        break;
      case 4:
        sx = x;
        sy = h - 1 - y;
        break;
      case 5:
        sx = y;
        sy = x;
        break;
      case 6:
        sx = y;
        sy = h - 1 - x;
        break;
      case 7:
        sx = w - 1 - y;
        sy = h - 1 - x;
        break;
      default:
        sx = w - 1 - y;
        sy = x;
        break; // 8
      }
      std::memcpy(&out[(y * outW + x) * c], &pixels.bytes[(sy * w + sx) * c], c);
    }
  }
  return Pixels{static_cast<int>(outW), static_cast<int>(outH), pixels.channels, std::move(out)};
}

} // namespace vkl::image
