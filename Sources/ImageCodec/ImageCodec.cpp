#include "ImageCodec/ImageCodec.hpp"

#include "ImageCodec/Internal/Raster.hpp"

#include <cstring>
#include <fstream>
#include <iterator>

namespace vkl::image {
namespace {

using internal::Raster;

bool startsWith(std::span<const std::uint8_t> bytes, std::string_view magic, std::size_t at = 0) {
  return bytes.size() >= at + magic.size() &&
         std::memcmp(bytes.data() + at, magic.data(), magic.size()) == 0;
}

struct FormatRow {
  bool (*matches)(std::span<const std::uint8_t>);
  Raster (*decode)(std::span<const std::uint8_t>);
};

// Formats are told apart by their signatures, never by a file name.
const FormatRow kFormats[] = {
    {[](std::span<const std::uint8_t> b) { return startsWith(b, "\xFF\xD8\xFF"); },
     internal::decodeJPEG},
    {[](std::span<const std::uint8_t> b) { return startsWith(b, "\x89PNG\r\n\x1A\n"); },
     internal::decodePNG},
    {[](std::span<const std::uint8_t> b) {
       return startsWith(b, "RIFF") && startsWith(b, "WEBP", 8);
     },
     internal::decodeWebP},
    {[](std::span<const std::uint8_t> b) {
       return startsWith(b, "GIF87a") || startsWith(b, "GIF89a");
     },
     internal::decodeGIF},
    {[](std::span<const std::uint8_t> b) {
       return startsWith(b, std::string_view("II*\0", 4)) ||
              startsWith(b, std::string_view("MM\0*", 4));
     },
     internal::decodeTIFF},
    {[](std::span<const std::uint8_t> b) { return startsWith(b, "BM"); }, internal::decodeBMP},
    {internal::looksLikeHEIF, internal::decodeHEIF},
};

} // namespace

DecodedImage decode(std::span<const std::uint8_t> bytes) {
  for (const FormatRow &format : kFormats) {
    if (!format.matches(bytes))
      continue;
    const Raster raster = format.decode(bytes);
    DecodedImage image;
    image.width = raster.width;
    image.height = raster.height;
    image.rgba = internal::toSRGB(raster);
    image.orientation = raster.orientation.value_or(internal::exifOrientation(raster.exif));
    image.exif = internal::exifFromTIFFHeader(raster.exif);
    return image;
  }
  throw ImageCodecError("not an image of a known format");
}

DecodedImage decodeFile(const std::string &path) {
  std::ifstream file(path, std::ios::binary);
  if (!file)
    throw ImageCodecError("cannot open " + path);
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(file)),
                                  std::istreambuf_iterator<char>());
  if (file.bad())
    throw ImageCodecError("cannot read " + path);
  return decode(bytes);
}

} // namespace vkl::image
