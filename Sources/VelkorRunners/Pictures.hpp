#pragma once

#include "ImageCodec/ImageCodec.hpp"
#include "Lumek/ImagePixels.hpp"
#include "Lumek/Records.hpp"

#include <optional>
#include <string>

namespace vkl {

// Reading photos for the photo model, cropping them, writing image files, the moment a photo
// was taken and aspect ratios. Holds no state.
struct Pictures {
  Pictures() = delete;

  // The lossy quality every image is written with.
  static constexpr double kQuality = 0.92;

  // The upright pixels of the image file at `path`. Throws RunError
  // "could not read <path> as an image.".
  static lumek::ImagePixels pixels(const std::string &path);
  // Writes the pixels (first cut to `box` when given) at `path` in the format of its extension,
  // replacing a file there. A failed write leaves no file. Throws RunError.
  static void write(const lumek::ImagePixels &pixels, const std::optional<lumek::Box> &box,
                    const std::string &path);
  // The file bytes `write` would put at `path`; throws its RunError messages.
  static std::vector<std::uint8_t> encoded(const lumek::ImagePixels &pixels,
                                           const std::optional<lumek::Box> &box,
                                           const std::string &path);
  // The whole pixels a box touches: never empty, never outside the image.
  static lumek::ImagePixels crop(const lumek::ImagePixels &pixels, const lumek::Box &box);
  // png → PNG, heic/heif → HEIC, tif/tiff → TIFF, anything else (also "") → JPEG; any case.
  static image::EncodeFormat type(const std::string &extension);
  // Seconds since 1970 of the EXIF capture date of the image at `path`; none when it has none.
  static std::optional<double> captureDate(const std::string &path);
  // "yyyy:MM:dd HH:mm:ss" in the machine's time zone, or with `offset` appended
  // ("+02:00", "Z") at that offset; none when the text does not match.
  static std::optional<double> exifDate(const std::string &date,
                                        const std::optional<std::string> &offset);
  // "16:9", "1.5", "16:" → a ratio above 0; none otherwise.
  static std::optional<double> aspect(const std::string &text);
};

} // namespace vkl
