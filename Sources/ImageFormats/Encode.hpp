#pragma once

#include "ImageCodec/ImageCodec.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace vkl::image::internal {

enum class EncodeFormat { jpeg = 0, png = 1, tiff = 2, heic = 3 };

// Packed 8-bit RGB rows, top row first; not owned.
struct RGBImage {
  const std::uint8_t *rgb = nullptr;
  int width = 0;
  int height = 0;
};

// The encoded file. `quality` 0 … 100 applies to the lossy formats (JPEG, HEIC). Throws
// ImageCodecError.
std::vector<std::uint8_t> encode(EncodeFormat format, const RGBImage &image, int quality);

// DateTimeOriginal and OffsetTimeOriginal of an EXIF block (from its TIFF header on); empty
// texts when missing.
struct CaptureTexts {
  std::string dateTime;
  std::string offset;
};
CaptureTexts captureTexts(std::span<const std::uint8_t> exif);

} // namespace vkl::image::internal
