#include "ImageFormats/Raster.hpp"

#include <tiffio.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>

namespace vkl::image::internal {
namespace {

struct Source {
  std::span<const std::uint8_t> bytes;
  toff_t offset = 0;
};

tsize_t readBytes(thandle_t handle, tdata_t out, tsize_t length) {
  auto *source = static_cast<Source *>(handle);
  if (length < 0 || source->offset > source->bytes.size())
    return 0;
  const std::size_t n =
      std::min(static_cast<std::size_t>(length), source->bytes.size() - source->offset);
  std::memcpy(out, source->bytes.data() + source->offset, n);
  source->offset += n;
  return static_cast<tsize_t>(n);
}
tsize_t writeBytes(thandle_t, tdata_t, tsize_t) { return 0; }
toff_t seekTo(thandle_t handle, toff_t offset, int whence) {
  auto *source = static_cast<Source *>(handle);
  switch (whence) {
  case SEEK_SET:
    source->offset = offset;
    break;
  case SEEK_CUR:
    source->offset += offset;
    break;
  case SEEK_END:
    source->offset = source->bytes.size() + offset;
    break;
  default:
    return static_cast<toff_t>(-1);
  }
  return source->offset;
}
int closeSource(thandle_t) { return 0; }
toff_t sizeOf(thandle_t handle) { return static_cast<Source *>(handle)->bytes.size(); }
int mapNothing(thandle_t, tdata_t *, toff_t *) { return 0; }
void unmapNothing(thandle_t, tdata_t, toff_t) {}

// A library never prints: libtiff's messages go nowhere, its failures come back as results.
int quiet(TIFF *, void *, const char *, const char *, va_list) { return 1; }

struct TIFFCloser {
  void operator()(TIFF *tiff) const { TIFFClose(tiff); }
};
struct OptionsReleaser {
  void operator()(TIFFOpenOptions *options) const { TIFFOpenOptionsFree(options); }
};

} // namespace

Raster decodeTIFF(std::span<const std::uint8_t> bytes) {
  Source source{bytes};
  std::unique_ptr<TIFFOpenOptions, OptionsReleaser> options(TIFFOpenOptionsAlloc());
  TIFFOpenOptionsSetErrorHandlerExtR(options.get(), quiet, nullptr);
  TIFFOpenOptionsSetWarningHandlerExtR(options.get(), quiet, nullptr);
  std::unique_ptr<TIFF, TIFFCloser> tiff(
      TIFFClientOpenExt("memory", "rm", &source, readBytes, writeBytes, seekTo, closeSource, sizeOf,
                        mapNothing, unmapNothing, options.get()));
  if (!tiff)
    throw ImageCodecError("tiff: corrupt data");
  std::uint32_t width = 0, height = 0;
  TIFFGetField(tiff.get(), TIFFTAG_IMAGEWIDTH, &width);
  TIFFGetField(tiff.get(), TIFFTAG_IMAGELENGTH, &height);
  checkDimensions("tiff", width, height);
  std::uint16_t orientation = ORIENTATION_TOPLEFT;
  TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_ORIENTATION, &orientation);
  if (orientation < ORIENTATION_TOPLEFT || orientation > ORIENTATION_LEFTBOT)
    orientation = ORIENTATION_TOPLEFT;

  Raster raster;
  raster.width = static_cast<int>(width);
  raster.height = static_cast<int>(height);
  // libtiff multiplies colour by alpha while reading into RGBA.
  raster.layout = Layout::rgbaPremultiplied;
  raster.samples = allocateSamples("tiff", width, height, 4);
  // Asking for the file's own orientation keeps the pixels as stored, top row first; the
  // orientation is applied by the caller like any other format's.
  if (!TIFFReadRGBAImageOriented(tiff.get(), width, height,
                                 reinterpret_cast<std::uint32_t *>(raster.samples.data()),
                                 orientation, 1))
    throw ImageCodecError("tiff: corrupt or truncated data");
  std::uint32_t iccLength = 0;
  void *icc = nullptr;
  if (TIFFGetField(tiff.get(), TIFFTAG_ICCPROFILE, &iccLength, &icc) && icc && iccLength > 0)
    raster.icc.assign(static_cast<std::uint8_t *>(icc),
                      static_cast<std::uint8_t *>(icc) + iccLength);
  raster.orientation = orientation;
  return raster;
}

} // namespace vkl::image::internal
