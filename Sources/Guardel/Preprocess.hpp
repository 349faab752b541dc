#pragma once

#include "Guardel/ImagePixels.hpp"
#include "Guardel/Moderation.hpp"

#include <array>
#include <cstdint>
#include <stop_token>
#include <vector>

namespace vkl::guardel {

// The square windows the network sees and their 384 × 384 RGB crops.
struct Preprocess {
  static constexpr int cropSide = 384;
  static constexpr std::size_t cropBytes = std::size_t{cropSide} * cropSide * 3;
  // Sides of the centred zoom windows as fractions of the short side.
  static constexpr std::array<double, 3> zooms{0.85, 0.7, 0.55};

  // `size` × `size` source pixels from (x0, y0); may reach outside the image, which is black.
  struct Window {
    std::int64_t x0;
    std::int64_t y0;
    std::int64_t size;
    bool operator==(const Window &) const = default;
  };

  // Tent-filter coefficients of one axis in 22-bit fixed point (2^22 = 1.0).
  struct Taps {
    std::vector<std::int64_t> starts;
    std::vector<std::int64_t> counts;
    std::vector<std::int32_t> weights; // outSize × stride; unused entries 0
    std::int64_t stride;
  };

  // One crop per window: 1 for fast, 4 for balanced, and for accurate those four each followed
  // by its mirror image. Windows are resampled in parallel and kept in window order. Throws
  // Cancelled when `stop` is set. Thread-safe.
  static std::vector<std::vector<std::uint8_t>> crops(const ImagePixels &pixels, Quality quality,
                                                      std::stop_token stop = {});

  // The pieces of `crops`, public so their arithmetic can be checked on its own.
  // fast: the centred square of the short side; otherwise the letterboxed whole image, then a
  // centred square per zoom.
  static std::vector<Window> windows(const ImagePixels &pixels, Quality quality);
  static Taps taps(std::int64_t inSize, std::int64_t outSize);
  // The window resampled to a crop; samples outside the image count as black and are not
  // compensated for.
  static std::vector<std::uint8_t> resample(const ImagePixels &pixels, const Window &window);
  // Every row read right to left.
  static std::vector<std::uint8_t> mirrored(const std::vector<std::uint8_t> &crop);
};

} // namespace vkl::guardel
