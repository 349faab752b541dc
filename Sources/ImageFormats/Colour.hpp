#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace vkl::image::internal {

// How a decoder hands over its samples, 8 bits each, before colour conversion.
enum class Layout {
  gray,
  grayAlpha,
  rgb,
  rgbx,              // RGB and a fourth byte that is no alpha
  rgba,              // straight alpha
  rgbaPremultiplied, // colour already multiplied by alpha
  cmyk,
  cmykInverted, // every ink stored inverted, as Adobe's and libjpeg's CMYK JPEGs have it
};

int channelsOf(Layout layout);

// The one rule for samples deeper than 8 bits (16-bit PNG and TIFF, CMYK included): the high
// byte, as libpng's strip and Pillow's readers give it.
inline std::uint8_t eightBits(std::uint16_t sample) {
  return static_cast<std::uint8_t>(sample >> 8);
}

// An embedded profile turned into a conversion of `layout` samples to 8-bit sRGB RGBA. Made once
// per profile and layout and shared (a few are kept for the next image); apply() may be called
// by several threads at once.
class ProfileTransform {
public:
  virtual ~ProfileTransform() = default;
  // `pixels` samples of the layout to RGBA: alpha copied where the layout has it (still to be
  // composited), else 255. `in` and `out` may be the same buffer when the layout has 4 channels.
  virtual void apply(const std::uint8_t *in, std::uint8_t *out, std::size_t pixels) const = 0;
};

// The transform for `icc`, or null when there is no profile, it does not open or its colour
// space is not the samples'. Never throws but std::bad_alloc. Thread-safe.
std::shared_ptr<const ProfileTransform> profileTransform(std::span<const std::uint8_t> icc,
                                                         Layout layout);

// Rows of one layout into the output: 8-bit sRGB RGBA with a fourth byte of 255 (alpha
// composited over black: colour × α / 255, rounded), or, for grey samples without a profile that
// applies, one grey byte a pixel when `greyOut`.
class RowConverter {
public:
  RowConverter(Layout layout, std::shared_ptr<const ProfileTransform> profile, bool greyOut);

  int outChannels() const { return greyOut_ ? 1 : 4; }
  // The samples are the output as they are.
  bool identity() const;
  // `pixels` samples to output pixels; `in` may be `out` when both have as many channels.
  void convert(const std::uint8_t *in, std::uint8_t *out, std::size_t pixels) const;

private:
  Layout layout_;
  std::shared_ptr<const ProfileTransform> profile_;
  bool greyOut_;
};

} // namespace vkl::image::internal
