/*
 * Makes images from raw bytes, files or encoded data, the last two turned upright by the
 * orientation the decoder reports. Caller-supplied and decoded sizes pass through `checked`, so
 * the byte count matches them. An ImageCodecError becomes invalidImage; other exceptions pass
 * through unchanged.
 */
#include "Lumek/ImagePixels.hpp"

#include "ImageCodec/ImageCodec.hpp"
#include "ImageCodec/Orientation.hpp"
#include "Lumek/LumekError.hpp"

#include <limits>

namespace vkl::lumek {
namespace {

[[noreturn]] void invalidImage() { throw LumekError(LumekError::Case::invalidImage); }

ImagePixels fromDecoded(image::DecodedImage decoded) {
  const int orientation = decoded.orientation;
  // The image is a temporary, so the `&&` overload runs and takes its bytes instead of copying
  // them.
  return ImagePixels::rgba(decoded.width, decoded.height, std::move(decoded.rgba))
      .oriented(orientation);
}

} // namespace

ImagePixels ImagePixels::checked(std::int64_t width, std::int64_t height, int channels,
                                 std::vector<std::uint8_t> bytes) {
  // Sides are stored as int, so they are bounded before the casts below.
  constexpr std::int64_t kMaxSide = std::numeric_limits<int>::max();
  if (width < 1 || height < 1 || width > kMaxSide || height > kMaxSide)
    invalidImage();
  std::int64_t count = 0;
  // A 2 × 3 image of four channels needs exactly 24 bytes. Two sides of the greatest int still
  // multiply within 64 bits, but times 4 they overflow.
  if (__builtin_mul_overflow(width, height, &count) ||
      __builtin_mul_overflow(count, std::int64_t{channels}, &count) ||
      static_cast<std::uint64_t>(count) != bytes.size())
    invalidImage();
  return ImagePixels(static_cast<int>(width), static_cast<int>(height), channels, std::move(bytes));
}

ImagePixels ImagePixels::rgba(std::int64_t width, std::int64_t height,
                              std::vector<std::uint8_t> bytes) {
  return checked(width, height, 4, std::move(bytes));
}

ImagePixels ImagePixels::rgb(std::int64_t width, std::int64_t height,
                             std::vector<std::uint8_t> bytes) {
  return checked(width, height, 3, std::move(bytes));
}

ImagePixels ImagePixels::contentsOf(const std::string &path) {
  try {
    return fromDecoded(image::decodeFile(path));
  } catch (const image::ImageCodecError &) {
    invalidImage();
  }
}

ImagePixels ImagePixels::data(std::span<const std::uint8_t> bytes) {
  try {
    return fromDecoded(image::decode(bytes));
  } catch (const image::ImageCodecError &) {
    invalidImage();
  }
}

// Turning a copy leaves this image intact; the temporary selects the `&&` overload, so this does
// not call itself.
ImagePixels ImagePixels::oriented(int exif) const & { return ImagePixels(*this).oriented(exif); }

// Gives up this image's bytes. The sizes come from the result, as a quarter turn swaps them.
ImagePixels ImagePixels::oriented(int exif) && {
  image::Pixels turned = image::oriented({width_, height_, channels_, std::move(bytes_)}, exif);
  return ImagePixels(turned.width, turned.height, turned.channels, std::move(turned.bytes));
}

} // namespace vkl::lumek
