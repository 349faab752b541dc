#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace vkl::lumek {

// One upright photo as the photo model reads it: 8-bit sRGB, width × height pixels of
// `channels` bytes (red, green, blue and, with 4 channels, a fourth byte nothing reads), top row
// first. Every way of making one checks that both sides are at least 1 and that the byte count
// is width × height × channels. A value; free to share between threads.
class ImagePixels {
public:
  // Caller bytes, kept as given (3 channels stay 3), with no orientation step. Throw
  // LumekError.invalidImage for a side below 1 or a byte count that does not match.
  static ImagePixels rgba(std::int64_t width, std::int64_t height, std::vector<std::uint8_t> bytes);
  static ImagePixels rgb(std::int64_t width, std::int64_t height, std::vector<std::uint8_t> bytes);
  // An image file or encoded image bytes, decoded to 4 channels (alpha over black) and turned
  // upright by the EXIF orientation it declares. Throw LumekError.invalidImage for every failure
  // of the decoder (missing file, unknown format, corrupt data, oversized image).
  static ImagePixels contentsOf(const std::string &path);
  static ImagePixels data(std::span<const std::uint8_t> bytes);

  int width() const noexcept { return width_; }
  int height() const noexcept { return height_; }
  int channels() const noexcept { return channels_; }
  const std::vector<std::uint8_t> &bytes() const noexcept { return bytes_; }

  // The pixels turned by an EXIF orientation value (2 … 8; any other value: unchanged). The
  // second form reuses this value's bytes where it can.
  ImagePixels oriented(int exif) const &;
  ImagePixels oriented(int exif) &&;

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

} // namespace vkl::lumek
