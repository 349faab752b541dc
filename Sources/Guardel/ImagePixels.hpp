#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace vkl::guardel {

// One upright image as the moderation model reads it: width × height pixels of `channels`
// bytes (red, green, blue and, with 4 channels, a fourth byte that is never read), top row
// first. Every way of making one checks that both sides are at least 1, channels is 3 or 4 and
// the byte count is width × height × channels. A value; free to share between threads.
class ImagePixels {
public:
  // Caller bytes, 4 or 3 per pixel, kept as given with no orientation step. Throw
  // GuardelError.invalidImage when the sizes and the byte count do not match.
  static ImagePixels rgba(std::int64_t width, std::int64_t height, std::vector<std::uint8_t> bytes);
  static ImagePixels rgb(std::int64_t width, std::int64_t height, std::vector<std::uint8_t> bytes);
  // An image file or encoded image bytes, decoded to 4 channels and turned upright by its
  // EXIF orientation. Throw GuardelError.invalidImage for a missing file, a file that is not an
  // image, corrupt or truncated data and sizes past 2^28 pixels.
  static ImagePixels contentsOf(const std::string &path);
  static ImagePixels data(std::span<const std::uint8_t> bytes);

  int width() const noexcept { return width_; }
  int height() const noexcept { return height_; }
  int channels() const noexcept { return channels_; }
  const std::vector<std::uint8_t> &bytes() const noexcept { return bytes_; }

  // The pixels turned by an EXIF orientation value (2 … 8; any other value: unchanged).
  ImagePixels oriented(int exif) const;

  bool operator==(const ImagePixels &) const = default;

private:
  ImagePixels(int width, int height, int channels, std::vector<std::uint8_t> bytes)
      : width_(width), height_(height), channels_(channels), bytes_(std::move(bytes)) {}
  static ImagePixels checked(std::int64_t width, std::int64_t height, int channels,
                             std::vector<std::uint8_t> bytes);

  int width_;
  int height_;
  int channels_;
  std::vector<std::uint8_t> bytes_;
};

} // namespace vkl::guardel
