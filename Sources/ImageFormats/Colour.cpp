#include "ImageFormats/Raster.hpp"

#include <lcms2.h>

#include <cstddef>
#include <cstring>
#include <memory>

namespace vkl::image::internal {
namespace {

struct ProfileCloser {
  void operator()(void *profile) const { cmsCloseProfile(profile); }
};
struct TransformCloser {
  void operator()(void *transform) const { cmsDeleteTransform(transform); }
};
using Profile = std::unique_ptr<void, ProfileCloser>;
using Transform = std::unique_ptr<void, TransformCloser>;

struct LayoutRow {
  Layout layout;
  int channels;
  cmsUInt32Number lcmsFormat;
  cmsColorSpaceSignature space;
  bool hasAlpha;
};

const LayoutRow kLayouts[] = {
    {Layout::gray, 1, TYPE_GRAY_8, cmsSigGrayData, false},
    {Layout::grayAlpha, 2, TYPE_GRAYA_8, cmsSigGrayData, true},
    {Layout::rgb, 3, TYPE_RGB_8, cmsSigRgbData, false},
    {Layout::rgba, 4, TYPE_RGBA_8, cmsSigRgbData, true},
    {Layout::rgbaPremultiplied, 4, TYPE_RGBA_8, cmsSigRgbData, true},
    {Layout::cmyk, 4, TYPE_CMYK_8, cmsSigCmykData, false},
    {Layout::cmykInverted, 4, TYPE_CMYK_8_REV, cmsSigCmykData, false},
};

const LayoutRow &rowOf(Layout layout) {
  for (const LayoutRow &row : kLayouts)
    if (row.layout == layout)
      return row;
  return kLayouts[2];
}

std::uint8_t timesOver255(unsigned a, unsigned b) {
  return static_cast<std::uint8_t>((a * b + 127) / 255);
}

// The profile applied into `out` (RGBA); false when there is none or it does not suit the
// samples (a damaged or mismatched profile is ignored, as if the image were sRGB).
bool applyProfile(const Raster &raster, std::uint8_t *out, std::size_t outSize) {
  if (raster.icc.empty())
    return false;
  const LayoutRow &row = rowOf(raster.layout);
  Profile input(
      cmsOpenProfileFromMem(raster.icc.data(), static_cast<cmsUInt32Number>(raster.icc.size())));
  if (!input || cmsGetColorSpace(input.get()) != row.space)
    return false;
  Profile sRGB(cmsCreate_sRGBProfile());
  if (!sRGB)
    return false;
  Transform transform(cmsCreateTransform(input.get(), row.lcmsFormat, sRGB.get(), TYPE_RGBA_8,
                                         INTENT_PERCEPTUAL,
                                         row.hasAlpha ? cmsFLAGS_COPY_ALPHA : 0));
  if (!transform)
    return false;
  const std::size_t inRow = static_cast<std::size_t>(raster.width) * row.channels;
  const std::size_t outRow = static_cast<std::size_t>(raster.width) * 4;
  for (int y = 0; y < raster.height; ++y)
    cmsDoTransform(transform.get(), raster.samples.data() + y * inRow, out + y * outRow,
                   static_cast<cmsUInt32Number>(raster.width));
  if (!row.hasAlpha)
    for (std::size_t i = 3; i < outSize; i += 4)
      out[i] = 255;
  return true;
}

void convertPlainly(const Raster &raster, std::uint8_t *out) {
  const std::size_t count = static_cast<std::size_t>(raster.width) * raster.height;
  const std::uint8_t *s = raster.samples.data();
  for (std::size_t i = 0; i < count; ++i) {
    std::uint8_t *d = &out[i * 4];
    switch (raster.layout) {
    case Layout::gray:
      d[0] = d[1] = d[2] = s[i];
      d[3] = 255;
      break;
    case Layout::grayAlpha:
      d[0] = d[1] = d[2] = s[i * 2];
      d[3] = s[i * 2 + 1];
      break;
    case Layout::rgb:
      d[0] = s[i * 3];
      d[1] = s[i * 3 + 1];
      d[2] = s[i * 3 + 2];
      d[3] = 255;
      break;
    case Layout::rgba:
    case Layout::rgbaPremultiplied:
      for (int k = 0; k < 4; ++k)
        d[k] = s[i * 4 + k];
      break;
    case Layout::cmyk:
    case Layout::cmykInverted: {
      const bool inverted = raster.layout == Layout::cmykInverted;
      const auto ink = [&](int k) -> unsigned {
        const unsigned v = s[i * 4 + k];
        return inverted ? v : 255 - v; // the share of light the ink lets through
      };
      for (int k = 0; k < 3; ++k)
        d[k] = timesOver255(ink(k), ink(3));
      d[3] = 255;
      break;
    }
    }
  }
}

} // namespace

int channelsOf(Layout layout) { return rowOf(layout).channels; }

bool profileSuits(std::span<const std::uint8_t> icc, Layout layout) {
  if (icc.empty())
    return false;
  Profile input(cmsOpenProfileFromMem(icc.data(), static_cast<cmsUInt32Number>(icc.size())));
  return input && cmsGetColorSpace(input.get()) == rowOf(layout).space;
}

void toGrey(const Raster &raster, std::uint8_t *out) {
  const std::size_t count = static_cast<std::size_t>(raster.width) * raster.height;
  const std::uint8_t *s = raster.samples.data();
  if (raster.layout == Layout::grayAlpha)
    for (std::size_t i = 0; i < count; ++i)
      out[i] = timesOver255(s[i * 2], s[i * 2 + 1]);
  else
    std::memcpy(out, s, count);
}

void checkDimensions(const char *format, std::int64_t width, std::int64_t height) {
  if (width < 1 || height < 1 || width > kMaxPixels || height > kMaxPixels ||
      width * height > kMaxPixels)
    throw ImageCodecError(std::string(format) + ": image size " + std::to_string(width) + " × " +
                          std::to_string(height) + " is outside 1 … 2^28 pixels");
}

std::vector<std::uint8_t> allocateSamples(const char *format, std::int64_t width,
                                          std::int64_t height, int channels) {
  checkDimensions(format, width, height);
  return std::vector<std::uint8_t>(static_cast<std::size_t>(width * height * channels));
}

void overBlack(Layout layout, std::uint8_t *out, std::size_t size) {
  const LayoutRow &row = rowOf(layout);
  if (!row.hasAlpha)
    return;
  // Drawn into a context without alpha over black: colour × α / 255.
  const bool premultiplied = layout == Layout::rgbaPremultiplied;
  for (std::size_t i = 0; i < size; i += 4) {
    if (!premultiplied)
      for (int k = 0; k < 3; ++k)
        out[i + k] = timesOver255(out[i + k], out[i + 3]);
    out[i + 3] = 255;
  }
}

void toSRGB(const Raster &raster, std::uint8_t *out) {
  const std::size_t size = static_cast<std::size_t>(raster.width) * raster.height * 4;
  if (!applyProfile(raster, out, size))
    convertPlainly(raster, out);
  overBlack(raster.layout, out, size);
}

} // namespace vkl::image::internal
