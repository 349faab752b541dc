/*
 * Finds the TIFF header inside an EXIF block and, from there, either copies the block without its
 * prefix or reads the orientation through libexif. Both public functions locate the header with
 * tiffHeaderOffset, so they accept the same blocks. A block without a header gives an empty vector
 * or orientation 1, not an exception.
 */
#include "ImageFormats/Formats.hpp"

#include <libexif/exif-data.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace vkl::image::internal {
namespace {

// Spelled as an array because a string literal would add its own NUL and make sizeof 7 instead of
// 6.
constexpr std::uint8_t kExifPrefix[] = {'E', 'x', 'i', 'f', 0, 0};

struct ExifDataReleaser {
  void operator()(ExifData *data) const { exif_data_unref(data); }
};

// The size test comes first so that memcmp cannot read past the end. "II" marks little-endian data
// and "MM" big-endian, each followed by 42 in that order.
bool isTIFFHeader(std::span<const std::uint8_t> b, std::size_t at) {
  return b.size() >= at + 4 && ((std::memcmp(b.data() + at, "II*\0", 4) == 0) ||
                                (std::memcmp(b.data() + at, "MM\0*", 4) == 0));
}

// Where the TIFF header starts: right away, after "Exif\0\0", or not at all.
std::optional<std::size_t> tiffHeaderOffset(std::span<const std::uint8_t> exif) {
  if (isTIFFHeader(exif, 0))
    return 0;
  if (exif.size() >= sizeof kExifPrefix &&
      std::memcmp(exif.data(), kExifPrefix, sizeof kExifPrefix) == 0 &&
      isTIFFHeader(exif, sizeof kExifPrefix))
    return sizeof kExifPrefix;
  return std::nullopt;
}

} // namespace

std::vector<std::uint8_t> exifFromTIFFHeader(std::span<const std::uint8_t> exif) {
  const std::optional<std::size_t> at = tiffHeaderOffset(exif);
  if (!at)
    return {};
  return std::vector<std::uint8_t>(exif.begin() + static_cast<std::ptrdiff_t>(*at), exif.end());
}

// The result is not limited to 1 … 8: a stored SHORT of 0 comes back as 0, so callers must handle
// other values.
int exifOrientation(std::span<const std::uint8_t> exif) {
  const std::optional<std::size_t> at = tiffHeaderOffset(exif);
  if (!at)
    return 1;
  // libexif wants the "Exif\0\0" prefix in front of the TIFF header.
  std::vector<std::uint8_t> block(std::begin(kExifPrefix), std::end(kExifPrefix));
  // Copying from the header on keeps a prefix already in the input from appearing twice.
  block.insert(block.end(), exif.begin() + static_cast<std::ptrdiff_t>(*at), exif.end());
  std::unique_ptr<ExifData, ExifDataReleaser> data(exif_data_new());
  if (!data)
    return 1;
  // Read what is there; never add or repair entries.
  exif_data_unset_option(data.get(), EXIF_DATA_OPTION_FOLLOW_SPECIFICATION);
  exif_data_unset_option(data.get(), EXIF_DATA_OPTION_IGNORE_UNKNOWN_TAGS);
  exif_data_load_data(data.get(), block.data(), static_cast<unsigned>(block.size()));
  ExifEntry *entry = exif_content_get_entry(data->ifd[EXIF_IFD_0], EXIF_TAG_ORIENTATION);
  if (!entry || entry->components < 1 || !entry->data)
    return 1;
  // Entry data stays in the block's byte order: the bytes 00 06 are 6 in an "MM" block but would
  // read as 1536 in little-endian order.
  const ExifByteOrder order = exif_data_get_byte_order(data.get());
  const std::size_t size = entry->size;
  switch (entry->format) {
  case EXIF_FORMAT_SHORT:
    return size >= 2 ? exif_get_short(entry->data, order) : 1;
  case EXIF_FORMAT_SSHORT:
    return size >= 2 ? exif_get_sshort(entry->data, order) : 1;
  case EXIF_FORMAT_LONG:
    // Values past 8 mean nothing; keep them past 8 without overflowing an int.
    return size >= 4 ? static_cast<int>(std::min<ExifLong>(exif_get_long(entry->data, order), 9))
                     : 1;
  case EXIF_FORMAT_SLONG:
    return size >= 4 ? static_cast<int>(exif_get_slong(entry->data, order)) : 1;
  case EXIF_FORMAT_BYTE:
    return entry->data[0];
  default:
    return 1;
  }
}

} // namespace vkl::image::internal
