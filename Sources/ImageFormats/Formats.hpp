#pragma once

#include "ImageCodec/ImageCodec.hpp"
#include "ImageFormats/Canvas.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vkl::image::internal {

// What a decoder found besides its pixels.
struct Found {
  std::vector<std::uint8_t> exif; // as in the container (with or without "Exif\0\0")
  std::optional<int> orientation; // the container's own, overriding EXIF (TIFF, HEIF)
};

// Each reads image 0 of its format into `canvas` (begin, rows, nothing else) and throws
// ImageCodecError naming the format for anything it cannot read whole.
Found decodeJPEG(std::span<const std::uint8_t> bytes, Canvas &canvas);
Found decodePNG(std::span<const std::uint8_t> bytes, Canvas &canvas);
Found decodeWebP(std::span<const std::uint8_t> bytes, Canvas &canvas);
Found decodeHEIF(std::span<const std::uint8_t> bytes, Canvas &canvas);
Found decodeGIF(std::span<const std::uint8_t> bytes, Canvas &canvas);
Found decodeTIFF(std::span<const std::uint8_t> bytes, Canvas &canvas);
Found decodeBMP(std::span<const std::uint8_t> bytes, Canvas &canvas);
bool looksLikeHEIF(std::span<const std::uint8_t> bytes);

// Throws ImageCodecError "<format>: image size W × H is outside 1 … 2^28 pixels" unless both
// sides are at least 1 and their product at most kMaxPixels. Call before allocating.
void checkDimensions(const char *format, std::int64_t width, std::int64_t height);

// Limits on what compressed data can expand to, so that a size declared in a header is refused
// at once when the file holds too little data to fill it.
// Deflate (PNG, TIFF): a 258-byte match coded in two bits at best.
inline constexpr std::uint64_t kDeflateMaxExpansion = 1032;
// LZW (GIF, TIFF): a code of 12 bits stands for at most 4096 samples (and a narrower code, of w
// bits, for at most 2^w).
inline constexpr std::uint64_t kLZWMaxExpansion = 2731;
// PackBits (TIFF): two bytes repeat one byte 128 times.
inline constexpr std::uint64_t kPackBitsMaxExpansion = 64;

// Pixels no data codes (a GIF or WebP canvas beyond its first frame, a run-length bitmap's
// skipped pixels) come out as the background. An image of more than 2^22 pixels must code at
// least one in 256 of them; otherwise a few bytes could have the decoder fill gigabytes.
// Throws ImageCodecError "<format>: <what> codes N of W × H pixels, too few to fill them".
void checkBackground(const char *format, const char *what, std::uint64_t coded, std::int64_t width,
                     std::int64_t height);

// Working memory a decoder may take beside its output (coefficient buffers of progressive JPEG,
// the image a lossless WebP or a format library holds): 64 MiB, or 64 bytes per byte of the
// file when that is more, so a large file may hold a large image but a small one cannot make
// the decoder allocate gigabytes. Throws ImageCodecError "<format>: <what> needs N MiB of working
// memory, more than a file of B bytes may ask for" when `needed` is beyond it.
void checkWorkingMemory(const char *format, const char *what, std::uint64_t needed,
                        std::size_t fileBytes);

// The orientation tag (274) of IFD0 of an EXIF block, with or without its "Exif\0\0" prefix:
// 1 when the block cannot be read, the tag is missing or is not an integer.
int exifOrientation(std::span<const std::uint8_t> exif);
// The block from its TIFF header on, or empty when it has none.
std::vector<std::uint8_t> exifFromTIFFHeader(std::span<const std::uint8_t> exif);

} // namespace vkl::image::internal
