/*
 * The C entry points for decoding, encoding and reading capture texts. Decoding picks a format by
 * signature, lets its decoder draw on a canvas over the caller's sink, then finishes the canvas
 * with the metadata found; encoding copies the finished file into memory the sink allocates. C++
 * exceptions stop at this boundary: decode and encode turn them into -1 and a message in the
 * caller's buffer, while the capture call just leaves its texts as they are.
 */
#include "ImageCodec/Internal/FormatsModule.hpp"
#include "ImageFormats/Canvas.hpp"
#include "ImageFormats/Encode.hpp"
#include "ImageFormats/Formats.hpp"

#include <cstring>
#include <new>

namespace vkl::image::internal {
namespace {

// False when the input is too short to hold the signature at that offset, so memcmp stays within
// bytes.
bool startsWith(std::span<const std::uint8_t> bytes, std::string_view magic, std::size_t at = 0) {
  return bytes.size() >= at + magic.size() &&
         std::memcmp(bytes.data() + at, magic.data(), magic.size()) == 0;
}

struct FormatRow {
  bool (*matches)(std::span<const std::uint8_t>);
  Found (*decode)(std::span<const std::uint8_t>, Canvas &);
};

// Formats are told apart by their signatures, never by a file name.
const FormatRow kFormats[] = {
    {[](std::span<const std::uint8_t> b) { return startsWith(b, "\xFF\xD8\xFF"); }, decodeJPEG},
    {[](std::span<const std::uint8_t> b) { return startsWith(b, "\x89PNG\r\n\x1A\n"); }, decodePNG},
    {[](std::span<const std::uint8_t> b) {
       return startsWith(b, "RIFF") && startsWith(b, "WEBP", 8);
     },
     decodeWebP},
    {[](std::span<const std::uint8_t> b) {
       return startsWith(b, "GIF87a") || startsWith(b, "GIF89a");
     },
     decodeGIF},
    {[](std::span<const std::uint8_t> b) {
       // The length is given because these signatures contain a NUL: built from the bare literal,
       // the view would stop at "II*" or "MM" and match too much.
       return startsWith(b, std::string_view("II*\0", 4)) ||
              startsWith(b, std::string_view("MM\0*", 4));
     },
     decodeTIFF},
    {[](std::span<const std::uint8_t> b) { return startsWith(b, "BM"); }, decodeBMP},
    {looksLikeHEIF, decodeHEIF},
};

void decodeInto(std::span<const std::uint8_t> bytes, VklImageSink &sink) {
  // The first matching row decides. If its decoder throws, the error goes to the caller and no
  // later row is tried.
  for (const FormatRow &format : kFormats) {
    if (!format.matches(bytes))
      continue;
    Canvas canvas(sink);
    const Found found = format.decode(bytes, canvas);
    // Reached only when the decoder returned normally. The orientation is passed separately from
    // the EXIF block because a decoder may already have turned the pixels, as the HEIF one does,
    // reporting 1.
    canvas.finish(found.exif, found.orientation);
    return;
  }
  throw ImageCodecError("not an image of a known format");
}

void copyReason(const char *reason, char *error, std::size_t capacity) {
  if (!error || capacity == 0)
    return;
  // Cuts long text to fit: a capacity of 8 keeps 7 characters, and the last byte is set to NUL
  // because strncpy adds none when it cuts.
  std::strncpy(error, reason, capacity - 1);
  error[capacity - 1] = '\0';
}

} // namespace
} // namespace vkl::image::internal

extern "C" __attribute__((visibility("default"))) int
vkl_image_formats_decode(const std::uint8_t *data, std::size_t size, VklImageSink *sink,
                         char *error, std::size_t errorCapacity) {
  using namespace vkl::image::internal;
  try {
    decodeInto({data, size}, *sink);
    return 0;
  } catch (const std::exception &failure) {
    copyReason(failure.what(), error, errorCapacity);
  } catch (...) {
    copyReason("unknown failure", error, errorCapacity);
  }
  return -1;
}

extern "C" __attribute__((visibility("default"))) int
vkl_image_formats_encode(int format, const std::uint8_t *rgb, int width, int height, int quality,
                         VklImageSink *sink, char *error, std::size_t errorCapacity) {
  using namespace vkl::image::internal;
  try {
    // Checked before the cast, so encode only receives values from 0 to 3.
    if (format < 0 || format > 3)
      throw vkl::image::ImageCodecError("no encoder for this format");
    const std::vector<std::uint8_t> bytes =
        encode(static_cast<EncodeFormat>(format), RGBImage{rgb, width, height}, quality);
    std::uint8_t *out = sink->allocate(sink->context, 0, bytes.size());
    // A null buffer counts as failed allocation only when there are bytes to store.
    if (!out && !bytes.empty())
      throw std::bad_alloc();
    if (!bytes.empty())
      std::memcpy(out, bytes.data(), bytes.size());
    return 0;
  } catch (const std::exception &failure) {
    copyReason(failure.what(), error, errorCapacity);
  } catch (...) {
    copyReason("unknown failure", error, errorCapacity);
  }
  return -1;
}

extern "C" __attribute__((visibility("default"))) void
vkl_image_formats_capture(const std::uint8_t *exif, std::size_t size, char *dateTime,
                          std::size_t dateCapacity, char *offset, std::size_t offsetCapacity) {
  using namespace vkl::image::internal;
  // Both outputs are emptied first. This call returns no status, so a failure while parsing shows
  // up as empty strings, not as leftover buffer contents.
  copyReason("", dateTime, dateCapacity);
  copyReason("", offset, offsetCapacity);
  try {
    const CaptureTexts texts = captureTexts({exif, size});
    copyReason(texts.dateTime.c_str(), dateTime, dateCapacity);
    copyReason(texts.offset.c_str(), offset, offsetCapacity);
  } catch (...) {
  }
}
