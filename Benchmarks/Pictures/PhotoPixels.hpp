#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// A photo-like RGB picture: smooth gradients with texture, so neither an encoder nor the entropy
// decoder gets it free.
inline std::vector<std::uint8_t> photoPixels(int width, int height) {
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(width) * height * 3);
  std::uint32_t noise = 12345;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      noise = noise * 1664525u + 1013904223u;
      const std::size_t i = (static_cast<std::size_t>(y) * width + x) * 3;
      rgb[i] = static_cast<std::uint8_t>((x * 255 / width + (noise >> 28)) & 0xFF);
      rgb[i + 1] = static_cast<std::uint8_t>((y * 255 / height + (noise >> 27 & 7)) & 0xFF);
      rgb[i + 2] = static_cast<std::uint8_t>(((x + y) / 31 * 7) & 0xFF);
    }
  return rgb;
}
