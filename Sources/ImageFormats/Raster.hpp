#pragma once

#include "ImageCodec/ImageCodec.hpp"
#include "ImageCodec/Internal/FormatsModule.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vkl::image::internal {

// How a decoder hands over its samples, 8 bits each, before colour conversion.
enum class Layout {
  gray,
  grayAlpha,
  rgb,
  rgba,              // straight alpha
  rgbaPremultiplied, // colour already multiplied by alpha
  cmyk,
  cmykInverted, // Adobe APP14 JPEGs store every ink inverted
};

int channelsOf(Layout layout);

struct Raster {
  int width = 0;
  int height = 0;
  Layout layout = Layout::rgb;
  std::vector<std::uint8_t> samples; // width × height × channelsOf(layout)
  std::vector<std::uint8_t> icc;     // the embedded profile, or empty
  std::vector<std::uint8_t> exif;    // as found in the container (with or without "Exif\0\0")
  std::optional<int> orientation;    // a container's own value, overriding EXIF (TIFF, HEIF)
  // The decoder wrote one grey byte a pixel straight into the sink's pixel buffer (`samples`
  // stays empty): a page needs no second copy of itself.
  bool direct = false;
};

// Throws ImageCodecError "<format>: image size W × H is outside 1 … 2^28 pixels" unless both
// sides are at least 1 and their product at most kMaxPixels. Call before allocating.
void checkDimensions(const char *format, std::int64_t width, std::int64_t height);

// width × height × channels bytes, zero-filled, after checkDimensions.
std::vector<std::uint8_t> allocateSamples(const char *format, std::int64_t width,
                                          std::int64_t height, int channels);

// With `greySink` given, a grey image whose profile does not apply is decoded straight into the
// sink's pixel buffer (`Raster::direct`); without it, or for any other image, into `samples`.
Raster decodeJPEG(std::span<const std::uint8_t> bytes, VklImageSink *greySink = nullptr);
Raster decodePNG(std::span<const std::uint8_t> bytes, VklImageSink *greySink = nullptr);
Raster decodeWebP(std::span<const std::uint8_t> bytes);
Raster decodeHEIF(std::span<const std::uint8_t> bytes);
Raster decodeGIF(std::span<const std::uint8_t> bytes);
Raster decodeTIFF(std::span<const std::uint8_t> bytes);
Raster decodeBMP(std::span<const std::uint8_t> bytes);
bool looksLikeHEIF(std::span<const std::uint8_t> bytes);

// The orientation tag (274) of IFD0 of an EXIF block, with or without its "Exif\0\0" prefix:
// 1 when the block cannot be read, the tag is missing or is not an integer.
int exifOrientation(std::span<const std::uint8_t> exif);
// The block from its TIFF header on, or empty when it has none.
std::vector<std::uint8_t> exifFromTIFFHeader(std::span<const std::uint8_t> exif);

// Whether `toSRGB` applies the embedded profile `icc` to samples of `layout`: it opens and its
// colour space is theirs. Never throws.
bool profileSuits(std::span<const std::uint8_t> icc, Layout layout);

// The grey of gray and grayAlpha samples without a profile that suits, one byte a pixel: the
// first channel `toSRGB` gives them. Writes width × height bytes to `out`.
void toGrey(const Raster &raster, std::uint8_t *out);

// 8-bit sRGB RGBA with a fourth byte of 255: the profile applied when it suits the samples,
// alpha composited over black.
// Writes width × height × 4 bytes to `out`.
void toSRGB(const Raster &raster, std::uint8_t *out);

} // namespace vkl::image::internal
