#pragma once

// The C interface between the image codec and its formats module, the shared object that links
// the format libraries. The codec opens it on first use, so a program that links the codec pays
// for those libraries only when it reads an image.

#include <cstddef>
#include <cstdint>

extern "C" {

// Where the module writes one decoded image; `allocate` returns a buffer of `bytes` bytes owned
// by the caller (`which` 0 for the pixels, 1 for the EXIF block), or NULL.
struct VklImageSink {
  void *context;
  std::uint8_t *(*allocate)(void *context, int which, std::size_t bytes);
  int width;
  int height;
  int orientation;
};

// 0 when the bytes decoded into `sink`; otherwise -1 with a NUL-terminated reason in `error`
// (at most `errorCapacity` bytes). Never throws. Thread-safe.
int vkl_image_formats_decode(const std::uint8_t *data, std::size_t size, VklImageSink *sink,
                             char *error, std::size_t errorCapacity);
}

namespace vkl::image::internal {
inline constexpr const char *kFormatsModuleFile = "libvelkor_imageformats.so";
inline constexpr const char *kFormatsModuleEntry = "vkl_image_formats_decode";
} // namespace vkl::image::internal
