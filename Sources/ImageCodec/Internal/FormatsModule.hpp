#pragma once

// The C interface between the image codec and its formats module, the shared object that links
// the format libraries. The codec opens it on first use, so a program that links the codec pays
// for those libraries only when it reads an image.

#include <cstddef>
#include <cstdint>

extern "C" {

// Where the module writes one decoded image. `allocate` returns a buffer owned by the caller, or
// NULL: `which` 0 sizes the pixels to `bytes` bytes, keeping those already written (new bytes are
// zero), 1 the EXIF block, and 2 reserves room for `bytes` bytes of pixels, so that sizing them
// within it never moves them. With `greyAllowed` set by the caller, a grey image may come as one
// byte a pixel; `channels` says what came (4 for RGBA, 1 for grey), so the caller sets it to 4
// beforehand. With `upright` set, the module may turn the pixels by their orientation;
// `orientation` then says what is left to apply (1 once they are turned).
struct VklImageSink {
  void *context;
  std::uint8_t *(*allocate)(void *context, int which, std::size_t bytes);
  int width;
  int height;
  int orientation;
  int greyAllowed;
  int channels;
  int upright;
};

// 0 when the bytes decoded into `sink`; otherwise -1 with a NUL-terminated reason in `error`
// (at most `errorCapacity` bytes). Never throws. Thread-safe.
int vkl_image_formats_decode(const std::uint8_t *data, std::size_t size, VklImageSink *sink,
                             char *error, std::size_t errorCapacity);

// Encodes packed RGB rows (`format` 0 JPEG, 1 PNG, 2 TIFF, 3 HEIC; `quality` 0 … 100 for the
// lossy ones) into the buffer `sink` allocates with `which` 0; the sink's sizes are not used.
// 0 on success, else -1 with a reason in `error`. Never throws. Thread-safe.
int vkl_image_formats_encode(int format, const std::uint8_t *rgb, int width, int height,
                             int quality, VklImageSink *sink, char *error,
                             std::size_t errorCapacity);

// The capture date-time and its offset texts of an EXIF block (from its TIFF header on), each
// NUL-terminated and empty when missing. Never throws.
void vkl_image_formats_capture(const std::uint8_t *exif, std::size_t size, char *dateTime,
                               std::size_t dateCapacity, char *offset, std::size_t offsetCapacity);
}

namespace vkl::image::internal {
inline constexpr const char *kFormatsModuleFile = "libvelkor_imageformats.so";
inline constexpr const char *kFormatsModuleEntry = "vkl_image_formats_decode";
inline constexpr const char *kFormatsModuleEncode = "vkl_image_formats_encode";
inline constexpr const char *kFormatsModuleCapture = "vkl_image_formats_capture";
} // namespace vkl::image::internal
