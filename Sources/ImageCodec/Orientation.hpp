#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace vkl::image {

// Interleaved pixels of any channel count, top row first.
struct Pixels {
  int width = 0;
  int height = 0;
  int channels = 0;
  std::vector<std::uint8_t> bytes; // width × height × channels
  bool operator==(const Pixels &) const = default;
};

// The pixels turned upright for an EXIF orientation: 2 mirror left–right, 3 rotate 180°, 4
// mirror top–bottom, 5 transpose, 6 rotate 90° clockwise, 7 transverse, 8 rotate 90°
// counter-clockwise (5 to 8 swap width and height). Output pixel (x, y) copies every channel of
// source pixel (sx, sy) as the EXIF table gives it. Any other value returns the pixels
// unchanged. The caller guarantees bytes.size() == width × height × channels. Thread-safe.
Pixels oriented(Pixels pixels, int orientation);

} // namespace vkl::image
