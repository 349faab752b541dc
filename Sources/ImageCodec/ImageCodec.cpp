#include "ImageCodec/ImageCodec.hpp"

#include "ImageCodec/Internal/Raster.hpp"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    throw ImageCodecError("cannot open " + path);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))
    throw ImageCodecError(path + " is not a regular file");
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(info.st_size));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      throw ImageCodecError("cannot read " + path);
    done += static_cast<std::size_t>(n);
  }
  return decode(bytes);
}

} // namespace vkl::image
