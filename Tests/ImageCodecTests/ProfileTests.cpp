// Embedded RGB profiles of curves and a matrix are applied by the codec's own table walk; it
// must agree with lcms2's transform of the same samples to within a level.
#include "ImageCodec/ImageCodec.hpp"
#include "ImageFixtures/ImageFixtures.hpp"

#include <gtest/gtest.h>
#include <lcms2.h>
#include <png.h>

#include <cstdlib>

namespace vkl::image::profiles {
namespace {

using testsupport::Bytes;

// Takes over `profile` and closes it, so the caller must not use the handle again. The first save,
// given no buffer, reports the size; the second fills a buffer of that size.
Bytes saved(cmsHPROFILE profile) {
  cmsUInt32Number size = 0;
  cmsSaveProfileToMem(profile, nullptr, &size);
  Bytes bytes(size);
  cmsSaveProfileToMem(profile, bytes.data(), &size);
  cmsCloseProfile(profile);
  return bytes;
}

// RGB primaries and a gamma curve, as display and camera profiles are made.
Bytes matrixShaper(const cmsCIExyYTRIPLE &primaries, double gamma) {
  const cmsCIExyY white{0.3127, 0.3290, 1.0};
  cmsToneCurve *curve = cmsBuildGamma(nullptr, gamma);
  // All three channels share one curve, hence a single free, made after `saved` has written the
  // profile out.
  cmsToneCurve *curves[3] = {curve, curve, curve};
  Bytes bytes = saved(cmsCreateRGBProfile(&white, &primaries, curves));
  cmsFreeToneCurve(curve);
  return bytes;
}

// Every seventeenth level of each channel with each other: 16³ colours and the extremes.
Bytes grid(int channels) {
  // Steps of 17 reach 255 exactly (15 × 17), so each channel takes 16 levels and both ends are
  // covered.
  Bytes out;
  for (int r = 0; r < 256; r += 17)
    for (int g = 0; g < 256; g += 17)
      for (int b = 0; b < 256; b += 17) {
        out.insert(out.end(), {static_cast<std::uint8_t>(r), static_cast<std::uint8_t>(g),
                               static_cast<std::uint8_t>(b)});
        // Alpha follows red and green, so it runs from 0 to 255 over the grid: red 0 with green
        // 255 gives 127.
        if (channels == 4)
          out.push_back(static_cast<std::uint8_t>((r + g) / 2));
      }
  return out;
}

TEST(ProfileTests, MatrixProfilesAgreeWithLcms) {
  struct Case {
    const char *name;
    Bytes icc;
    int channels;
  };
  const Case cases[] = {
      {"sRGB primaries, linear",
       matrixShaper({{0.64, 0.33, 1}, {0.30, 0.60, 1}, {0.15, 0.06, 1}}, 1.0), 3},
      {"Display P3 primaries, gamma 2.2",
       matrixShaper({{0.680, 0.320, 1}, {0.265, 0.690, 1}, {0.150, 0.060, 1}}, 2.2), 3},
      {"wide-gamut primaries, gamma 1.8",
       matrixShaper({{0.7347, 0.2653, 1}, {0.1596, 0.8404, 1}, {0.0366, 0.0001, 1}}, 1.8), 3},
      {"Display P3 with alpha",
       matrixShaper({{0.680, 0.320, 1}, {0.265, 0.690, 1}, {0.150, 0.060, 1}}, 2.2), 4},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes samples = grid(c.channels);
    // 256 × 16 is 4096, one pixel for each colour of `grid`; changing its step means changing this
    // size too.
    const int width = 16 * 16, height = 16;
    const DecodedImage image =
        decode(testsupport::png({width,
                                 height,
                                 c.channels == 4 ? PNG_COLOR_TYPE_RGBA : PNG_COLOR_TYPE_RGB,
                                 8,
                                 samples,
                                 {},
                                 {},
                                 c.icc}));
    cmsHPROFILE input =
        cmsOpenProfileFromMem(c.icc.data(), static_cast<cmsUInt32Number>(c.icc.size()));
    cmsHPROFILE sRGB = cmsCreate_sRGBProfile();
    cmsHTRANSFORM transform =
        cmsCreateTransform(input, c.channels == 4 ? TYPE_RGBA_8 : TYPE_RGB_8, sRGB,
                           c.channels == 4 ? TYPE_RGBA_8 : TYPE_RGB_8, INTENT_PERCEPTUAL,
                           c.channels == 4 ? cmsFLAGS_COPY_ALPHA : 0);
    ASSERT_NE(transform, nullptr);
    // Laid out like the samples, with three or four bytes a pixel, and still without alpha applied
    // to the colours.
    Bytes reference(samples.size());
    cmsDoTransform(transform, samples.data(), reference.data(), width * height);
    cmsDeleteTransform(transform);
    cmsCloseProfile(input);
    cmsCloseProfile(sRGB);
    int worst = 0;
    for (int p = 0; p < width * height; ++p)
      for (int k = 0; k < 3; ++k) {
        int want = reference[static_cast<std::size_t>(p * c.channels + k)];
        // The decoded image is composited over black, so lcms2's colour is multiplied by the
        // source alpha, rounded to nearest: 200 at alpha 127 gives (25400 + 127) / 255 = 100.
        if (c.channels == 4)
          want = (want * samples[static_cast<std::size_t>(p * 4 + 3)] + 127) / 255;
        // The decoded pixels take four bytes each even for an RGB file, so this index steps by 4
        // while the reference steps by `c.channels`.
        worst = std::max(worst, std::abs(image.rgba[static_cast<std::size_t>(p * 4 + k)] - want));
      }
    // One level is allowed for the two computations rounding differently. Checking the largest
    // difference gives one message per profile instead of one per sample.
    EXPECT_LE(worst, 1);
  }
}

} // namespace
} // namespace vkl::image::profiles
