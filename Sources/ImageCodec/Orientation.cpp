/*
 * Turns interleaved pixels by an EXIF orientation in a single pass into a new buffer. oriented
 * works out the output's sides, walkOf reduces the orientation to a start index and two strides,
 * and copyWalk follows them while writing the output in row order.
 */
#include "ImageCodec/Orientation.hpp"

#include <cstddef>
#include <cstring>

namespace vkl::image {

namespace {

// Output pixel (x, y) reads source pixel first + x × step + y × rowStep (in pixels), the EXIF
// table written as two strides so the inner loop is a plain strided copy.
struct Walk {
  std::ptrdiff_t first;
  std::ptrdiff_t step;
  std::ptrdiff_t rowStep;
};

// For orientation 6 with w = 3 and h = 2 the walk is {3, -3, 1}: the output is 2 wide and 3 high,
// and its rows read source pixels 3 0, 4 1 and 5 2. The default case stands for 8 alone, because
// oriented returns early for values outside 2 to 8.
Walk walkOf(int orientation, std::ptrdiff_t w, std::ptrdiff_t h) {
  switch (orientation) {
  case 2:
    return {w - 1, -1, w}; // (w−1−x, y)
  case 3:
    return {h * w - 1, -1, -w}; // (w−1−x, h−1−y)
  case 4:
    return {(h - 1) * w, 1, -w}; // (x, h−1−y)
  case 5:
    return {0, w, 1}; // (y, x)
  case 6:
    return {(h - 1) * w, -w, 1}; // (y, h−1−x)
  case 7:
    return {h * w - 1, -w, -1}; // (w−1−y, h−1−x)
  default:
    return {w - 1, w, -1}; // 8: (w−1−y, x)
  }
}

// With the channel count fixed at compile time, each memcpy has a constant size that can become a
// plain load and store.
template <std::size_t Channels>
void copyWalk(const std::uint8_t *source, std::uint8_t *out, std::size_t outW, std::size_t outH,
              const Walk &walk) {
  for (std::size_t y = 0; y < outH; ++y) {
    // Kept as a signed index, not a pointer, because it can step outside the image after the last
    // column: orientation 2 leaves it at -1 after row 0.
    std::ptrdiff_t at = walk.first + static_cast<std::ptrdiff_t>(y) * walk.rowStep;
    std::uint8_t *row = out + y * outW * Channels;
    for (std::size_t x = 0; x < outW; ++x, at += walk.step)
      std::memcpy(row + x * Channels, source + at * static_cast<std::ptrdiff_t>(Channels),
                  Channels);
  }
}

// The fallback for channel counts without an instance of the template, such as 2.
void copyWalk(const std::uint8_t *source, std::uint8_t *out, std::size_t outW, std::size_t outH,
              std::size_t channels, const Walk &walk) {
  for (std::size_t y = 0; y < outH; ++y) {
    std::ptrdiff_t at = walk.first + static_cast<std::ptrdiff_t>(y) * walk.rowStep;
    for (std::size_t x = 0; x < outW; ++x, at += walk.step)
      std::memcpy(out + (y * outW + x) * channels,
                  source + at * static_cast<std::ptrdiff_t>(channels), channels);
  }
}

} // namespace

Pixels oriented(Pixels pixels, int orientation) {
  if (orientation < 2 || orientation > 8)
    return pixels;
  const std::size_t w = static_cast<std::size_t>(pixels.width);
  const std::size_t h = static_cast<std::size_t>(pixels.height);
  const std::size_t c = static_cast<std::size_t>(pixels.channels);
  const bool swaps = orientation >= 5;
  const std::size_t outW = swaps ? h : w;
  const std::size_t outH = swaps ? w : h;
  const Walk walk =
      walkOf(orientation, static_cast<std::ptrdiff_t>(w), static_cast<std::ptrdiff_t>(h));
  // A separate buffer is needed, since writing in place would overwrite source pixels that are
  // still to be read.
  std::vector<std::uint8_t> out(pixels.bytes.size());
  if (c == 4)
    copyWalk<4>(pixels.bytes.data(), out.data(), outW, outH, walk);
  else if (c == 3)
    copyWalk<3>(pixels.bytes.data(), out.data(), outW, outH, walk);
  else if (c == 1)
    copyWalk<1>(pixels.bytes.data(), out.data(), outW, outH, walk);
  else
    copyWalk(pixels.bytes.data(), out.data(), outW, outH, c, walk);
  return Pixels{static_cast<int>(outW), static_cast<int>(outH), pixels.channels, std::move(out)};
}

} // namespace vkl::image
