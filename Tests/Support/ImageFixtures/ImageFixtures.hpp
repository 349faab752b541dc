#pragma once

// Encoders for test images, each over the format's own library, so the codec is read against
// files it did not write itself.
//
//   auto png = vkl::testsupport::png({.width = 2, .height = 1, .colour = PNG_COLOR_TYPE_RGB,
//                                     .samples = {255, 0, 0, 0, 255, 0}});

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vkl::testsupport {

using Bytes = std::vector<std::uint8_t>;

// An EXIF block from its TIFF header on, holding IFD0 tag 274 (orientation) as a SHORT, written
// with libexif. With `asText` the tag is stored as an ASCII string instead (not a number).
Bytes exifWithOrientation(int orientation, bool asText = false);
// An EXIF block (from its TIFF header on) whose EXIF IFD holds DateTimeOriginal and, when not
// empty, OffsetTimeOriginal, both as ASCII texts.
Bytes exifWithCaptureDate(const std::string &dateTime, const std::string &offset = {});

// An ICC profile with sRGB's primaries and white but a linear tone curve (made with lcms2).
Bytes linearRGBProfile();
// A grey ICC profile with a linear tone curve.
Bytes linearGrayProfile();

struct PNGImage {
  int width = 1;
  int height = 1;
  int colour = 2; // a PNG_COLOR_TYPE_* value
  int bitDepth = 8;
  // Samples as stored: 16-bit samples big-endian, palette indices packed per the depth.
  Bytes samples;
  std::vector<std::uint8_t> palette; // r, g, b per entry
  std::vector<std::uint8_t> paletteAlpha;
  Bytes icc;
  Bytes exif;              // written as an eXIf chunk
  bool interlaced = false; // Adam7
};
Bytes png(const PNGImage &image);

struct JPEGImage {
  int width = 1;
  int height = 1;
  int components = 3; // 1 grey, 3 RGB, 4 CMYK
  Bytes samples;      // interleaved, 8 bits
  int quality = 95;
  Bytes exif; // TIFF-header block, stored in APP1 after "Exif\0\0"
  Bytes icc;
  bool adobeInverted = false; // CMYK written inverted with an Adobe marker
  bool progressive = false;
};
Bytes jpeg(const JPEGImage &image);

// Lossless WebP of RGBA samples, with an EXIF chunk when given.
Bytes webp(int width, int height, const Bytes &rgba, const Bytes &exif = {});
// A GIF of palette indices (at most 256 colours), optionally with a transparent index.
Bytes gif(int width, int height, const Bytes &indices, const std::vector<std::uint8_t> &palette,
          int transparentIndex = -1);

// A GIF whose first frame covers part of its screen, interlaced or not.
struct GIFImage {
  int screenWidth = 1;
  int screenHeight = 1;
  int left = 0;
  int top = 0;
  int width = 1;
  int height = 1;
  bool interlaced = false;
  Bytes indices;                     // the frame's, width × height, top row first
  std::vector<std::uint8_t> palette; // r, g, b per entry
  int transparentIndex = -1;
};
Bytes gif(const GIFImage &image);
// An 8-bit RGB TIFF with an orientation tag.
Bytes tiff(int width, int height, const Bytes &rgb, int orientation = 1);

// A TIFF of any sample layout libtiff writes.
struct TIFFImage {
  int width = 1;
  int height = 1;
  int samplesPerPixel = 3;
  int bits = 8;
  int photometric = 2;              // a PHOTOMETRIC_* value (2 RGB)
  std::vector<std::uint16_t> extra; // EXTRASAMPLES values, one per sample past the colour
  bool separatePlanes = false;      // PLANARCONFIG_SEPARATE
  int compression = 1;              // a COMPRESSION_* value (1 none)
  int rowsPerStrip = 0;             // 0: one strip
  int tileSide = 0;                 // tiles of this side instead of strips
  // Interleaved samples, 16-bit ones as native uint16 (two bytes each).
  Bytes samples;
  int orientation = 1;
  Bytes icc;
};
Bytes tiff(const TIFFImage &image);
// An 8-bit RGB TIFF whose EXIF directory holds DateTimeOriginal and, when not empty,
// OffsetTimeOriginal, written with libtiff.
Bytes tiffWithCaptureDate(int width, int height, const Bytes &rgb, const std::string &dateTime,
                          const std::string &offset = {});
// A 24-bit bottom-up BMP.
Bytes bmp(int width, int height, const Bytes &rgb);

// A BMP of pixel data laid out by the caller, with its header and palette written around it.
struct BMPImage {
  int width = 1;
  int height = 1; // negative for rows stored top first
  int bits = 24;
  std::uint32_t compression = 0;  // 0 none, 1 RLE8, 2 RLE4, 3 bitfields
  std::uint32_t headerBytes = 40; // 40, 52, 56, 108 (V4) or 124 (V5)
  // Red, green, blue and alpha masks, written for bitfields: inside a header of 52 bytes or
  // more (alpha from 56 on), else the first three after it.
  std::vector<std::uint32_t> masks;
  std::vector<std::uint8_t> palette; // r, g, b per entry
  Bytes pixels;                      // as stored: padded rows, bottom row first, or RLE codes
};
Bytes bmp(const BMPImage &image);
// A HEIF of RGB samples (lossless where the encoder allows, else at quality 50), or nothing when
// libheif has no encoder plugin here.
std::optional<Bytes> heif(int width, int height, const Bytes &rgb, const Bytes &exif = {},
                          bool lossless = true);

// Writes bytes to a file; throws std::runtime_error when it cannot.
void writeFile(const std::string &path, const Bytes &bytes);

// An image as Pillow reads it, for comparison: RGBA with alpha composited over black (colour ×
// α / 255, rounded), CMYK converted by Pillow's own rule, no profile applied.
struct PillowImage {
  int width = 0;
  int height = 0;
  Bytes rgba;
};
// Pillow's reading of each file through Debian's /usr/bin/python3 (one process for them all),
// or nothing when Pillow is not installed (python3-pil). Throws std::runtime_error when Pillow
// cannot read a file.
std::optional<std::vector<PillowImage>> pillowDecode(const std::vector<Bytes> &files);
std::optional<PillowImage> pillowDecode(const Bytes &file);

} // namespace vkl::testsupport
