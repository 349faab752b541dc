#pragma once

#include "ImageCodec/ImageCodec.hpp"
#include "ImageCodec/Orientation.hpp"

#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace vkl::image {

// One upright image as an image model reads it: 8-bit sRGB, width × height pixels of `channels`
// bytes (red, green, blue and, with 4 channels, a fourth byte that is never read), top row first.
// Every way of making one checks that both sides are at least 1, that channels is 3 or 4 and that
// the byte count is width × height × channels; a failed check or decode calls `Invalid::raise()`,
// which throws the model's own invalid-image error. A value; free to share between threads.
template <class Invalid> class UprightPixels {
public:
  // Caller bytes, kept as given (3 channels stay 3), with no orientation step.
  static UprightPixels rgba(std::int64_t width, std::int64_t height,
                            std::vector<std::uint8_t> bytes) {
    return checked(width, height, 4, std::move(bytes));
  }
  static UprightPixels rgb(std::int64_t width, std::int64_t height,
                           std::vector<std::uint8_t> bytes) {
    return checked(width, height, 3, std::move(bytes));
  }
  // An image file or encoded image bytes, decoded to 4 channels (alpha over black) and turned
  // upright by the EXIF orientation it declares; every failure of the decoder (missing file,
  // unknown format, corrupt data, oversized image) raises.
  static UprightPixels contentsOf(const std::string &path) {
    try {
      return decoded(decodeFile(path, {.upright = true}));
    } catch (const ImageCodecError &) {
      Invalid::raise();
    }
  }
  static UprightPixels data(std::span<const std::uint8_t> bytes) {
    try {
      return decoded(decode(bytes, {.upright = true}));
    } catch (const ImageCodecError &) {
      Invalid::raise();
    }
  }

  int width() const noexcept { return pixels_.width; }
  int height() const noexcept { return pixels_.height; }
  int channels() const noexcept { return pixels_.channels; }
  const std::vector<std::uint8_t> &bytes() const noexcept { return pixels_.bytes; }

  // The pixels turned by an EXIF orientation value (2 … 8; any other value: unchanged). The
  // second form reuses this value's bytes where it can.
  UprightPixels oriented(int exif) const & { return UprightPixels(*this).oriented(exif); }
  UprightPixels oriented(int exif) && {
    return UprightPixels(image::oriented(std::move(pixels_), exif));
  }

  bool operator==(const UprightPixels &) const = default;

private:
  explicit UprightPixels(Pixels pixels) : pixels_(std::move(pixels)) {}

  static UprightPixels checked(std::int64_t width, std::int64_t height, int channels,
                               std::vector<std::uint8_t> bytes) {
    constexpr std::int64_t kMaxSide = std::numeric_limits<int>::max();
    std::int64_t count = 0;
    if (width < 1 || height < 1 || width > kMaxSide || height > kMaxSide ||
        __builtin_mul_overflow(width, height, &count) ||
        __builtin_mul_overflow(count, std::int64_t{channels}, &count) ||
        static_cast<std::uint64_t>(count) != bytes.size())
      Invalid::raise();
    return UprightPixels(
        Pixels{static_cast<int>(width), static_cast<int>(height), channels, std::move(bytes)});
  }

  // Decoded upright already, so without a second copy of the image.
  static UprightPixels decoded(DecodedImage image) {
    return rgba(image.width, image.height, std::move(image.rgba));
  }

  Pixels pixels_;
};

} // namespace vkl::image
