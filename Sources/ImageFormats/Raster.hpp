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
  // Where the decoder wrote its output itself, straight into the sink's pixel buffer (`samples`
  // stays empty), so a page needs no second copy of itself: `directChannels` 1 for grey, 4 for
  // RGBA whose alpha, if `layout` has one, is still to be composited over black.
  std::uint8_t *direct = nullptr;
  int directChannels = 0;
};

// Throws ImageCodecError "<format>: image size W × H is outside 1 … 2^28 pixels" unless both
// sides are at least 1 and their product at most kMaxPixels. Call before allocating.
void checkDimensions(const char *format, std::int64_t width, std::int64_t height);

// width × height × channels bytes, zero-filled, after checkDimensions.
std::vector<std::uint8_t> allocateSamples(const char *format, std::int64_t width,
                                          std::int64_t height, int channels);

// With `sink` given, an image without a profile that applies is decoded straight into the sink's
// pixel buffer (`Raster::direct`): as grey when it is grey and the sink allows it, else as RGBA
// (PNG grey with alpha kept grey, and CMYK JPEG, still go through `samples`).
Raster decodeJPEG(std::span<const std::uint8_t> bytes, VklImageSink *sink = nullptr);
Raster decodePNG(std::span<const std::uint8_t> bytes, VklImageSink *sink = nullptr);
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

// RGBA of `layout`'s alpha in place composited over black with a fourth byte of 255; nothing
// for a layout without alpha. `size` is width × height × 4.
void overBlack(Layout layout, std::uint8_t *rgba, std::size_t size);

// 8-bit sRGB RGBA with a fourth byte of 255: the profile applied when it suits the samples,
// alpha composited over black.
// Writes width × height × 4 bytes to `out`.
void toSRGB(const Raster &raster, std::uint8_t *out);

} // namespace vkl::image::internal
