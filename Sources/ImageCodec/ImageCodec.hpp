#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

// Image reading for the photo models: JPEG, PNG, WebP, HEIF/AVIF, GIF, TIFF and BMP to 8-bit
// sRGB pixels, with the EXIF orientation the file declares.
namespace vkl::image {

// A file's image dimensions are checked against this before anything is allocated from them:
// sizes in files are untrusted.
inline constexpr std::int64_t kMaxPixels = std::int64_t{1} << 28;

// Why an image could not be read; `what()` names the format and the fault in lower case
// ("png: truncated data"). Callers turn it into their own invalid-image error.
class ImageCodecError : public std::runtime_error {
public:
  explicit ImageCodecError(const std::string &detail) : std::runtime_error(detail) {}
};

// Image 0 of a file (the first GIF frame, the first TIFF page, the HEIF primary image).
struct DecodedImage {
  int width = 0;  // at least 1
  int height = 0; // at least 1; width × height at most kMaxPixels
  // 4, or 1 when the caller asked for `DecodeOptions::keepGrey` and the file is grey.
  int channels = 4;
  // width × height × channels bytes, top row first. With 4 channels: red, green, blue and a
  // fourth byte of 255. Colour is sRGB: an embedded ICC profile has been applied (none means
  // sRGB already); grey, palette, 16-bit and CMYK samples are converted; alpha is composited over
  // black (colour × α / 255, rounded). With 1 channel: the grey byte, equal to the red (and every
  // other colour) byte of the 4-channel decode.
  std::vector<std::uint8_t> rgba;
  // The EXIF orientation 1…8 as the file states it (tag 274 of JPEG APP1, PNG eXIf, WebP EXIF,
  // TIFF IFD0); 1 when missing or not a number. The pixels are as stored: apply it with
  // `oriented`. HEIF pixels come with the container's transforms applied and orientation 1, and
  // so do all pixels decoded with `DecodeOptions::upright`.
  int orientation = 1;
  // The EXIF block found, from its TIFF header on ("II*\0" or "MM\0*"); empty when none. TIFF
  // files hand out nothing here (their IFD0 is the file itself).
  std::vector<std::uint8_t> exif;
};

struct DecodeOptions {
  // Grey files as one byte a pixel, a quarter of the memory and no conversion: PNG grey and grey
  // with alpha (any depth), PNG palettes whose every colour is grey, and grayscale JPEG. A grey
  // file whose embedded profile applies, and every other file, still comes as RGBA.
  bool keepGrey = false;
  // The pixels turned upright by their orientation as they are decoded, as `oriented` would turn
  // them, without a second copy of the image.
  bool upright = false;
};

// Decodes encoded image bytes. Throws ImageCodecError for an unknown format, corrupt or
// truncated data (libjpeg warnings count as errors, and so does a HEVC picture its decoder left
// partly unwritten), zero or oversized dimensions, and a size the file's compressed data cannot
// fill or whose decoding would need far more working memory than the file's size allows. The same
// bytes always give the same pixels. Thread-safe.
DecodedImage decode(std::span<const std::uint8_t> bytes, DecodeOptions options = {});

// Reads and decodes the file at `path`; a missing or unreadable file throws ImageCodecError too.
// Thread-safe.
DecodedImage decodeFile(const std::string &path, DecodeOptions options = {});

// The formats images are written in.
enum class EncodeFormat { jpeg = 0, png = 1, tiff = 2, heic = 3 };

// Encodes width × height pixels of 3 (RGB) or 4 channels (the fourth byte ignored), top row
// first, into a whole file's bytes. `quality` 0 … 100 applies to JPEG and HEIC. Throws
// ImageCodecError when the sizes do not describe the bytes or the encoder fails. Thread-safe.
std::vector<std::uint8_t> encode(EncodeFormat format, int width, int height, int channels,
                                 std::span<const std::uint8_t> bytes, int quality);

// The capture moment as an EXIF block states it: DateTimeOriginal and OffsetTimeOriginal texts,
// each empty when missing (also when the block cannot be read). Never throws.
struct CaptureTexts {
  std::string dateTime;
  std::string offset;
};
CaptureTexts captureTexts(std::span<const std::uint8_t> exif);

} // namespace vkl::image
