// Decoding upright turns each row into place as it is written: the same pixels as turning the
// stored image afterwards, for every orientation and every path a row takes to the output.
#include "ImageCodec/ImageCodec.hpp"
#include "ImageCodec/Orientation.hpp"
#include "ImageFixtures/ImageFixtures.hpp"

#include <gtest/gtest.h>
#include <png.h>

namespace vkl::image::upright {
namespace {

using testsupport::Bytes;

constexpr int kWidth = 7;
constexpr int kHeight = 5;

Bytes noise(int channels) {
  Bytes out;
  std::uint32_t state = 7;
  for (int i = 0; i < kWidth * kHeight * channels; ++i) {
    state = state * 1664525u + 1013904223u;
    out.push_back(static_cast<std::uint8_t>(state >> 24));
  }
  return out;
}

struct File {
  const char *name;
  Bytes (*write)(const Bytes &exif, int orientation);
  DecodeOptions options;
};

const File kFiles[] = {
    {"JPEG",
     [](const Bytes &exif, int) {
       return testsupport::jpeg({kWidth, kHeight, 3, noise(3), 90, exif});
     }},
    {"JPEG with a profile",
     [](const Bytes &exif, int) {
       return testsupport::jpeg(
           {kWidth, kHeight, 3, noise(3), 90, exif, testsupport::linearRGBProfile()});
     }},
    {"grey JPEG kept grey",
     [](const Bytes &exif, int) {
       return testsupport::jpeg({kWidth, kHeight, 1, noise(1), 90, exif});
     },
     {.keepGrey = true}},
    {"PNG with alpha",
     [](const Bytes &exif, int) {
       return testsupport::png(
           {kWidth, kHeight, PNG_COLOR_TYPE_RGBA, 8, noise(4), {}, {}, {}, exif});
     }},
    {"grey PNG kept grey",
     [](const Bytes &exif, int) {
       return testsupport::png(
           {kWidth, kHeight, PNG_COLOR_TYPE_GRAY, 8, noise(1), {}, {}, {}, exif});
     },
     {.keepGrey = true}},
    {"WebP",
     [](const Bytes &exif, int) { return testsupport::webp(kWidth, kHeight, noise(4), exif); }},
    {"TIFF",
     [](const Bytes &, int orientation) {
       return testsupport::tiff(kWidth, kHeight, noise(3), orientation);
     }},
};

TEST(UprightTests, TurnsAsOrientedDoesForEveryOrientation) {
  for (const File &file : kFiles)
    for (int orientation = 1; orientation <= 8; ++orientation) {
      SCOPED_TRACE(testing::Message() << file.name << ", orientation " << orientation);
      const Bytes bytes = file.write(testsupport::exifWithOrientation(orientation), orientation);
      DecodeOptions upright = file.options;
      upright.upright = true;
      const DecodedImage stored = decode(bytes, file.options);
      const DecodedImage turned = decode(bytes, upright);
      ASSERT_EQ(stored.orientation, orientation);
      const Pixels expected =
          oriented({stored.width, stored.height, stored.channels, stored.rgba}, orientation);
      EXPECT_EQ(turned.orientation, 1);
      EXPECT_EQ(turned.channels, stored.channels);
      EXPECT_EQ(turned.width, expected.width);
      EXPECT_EQ(turned.height, expected.height);
      EXPECT_EQ(turned.rgba, expected.bytes);
      EXPECT_EQ(turned.exif, stored.exif);
    }
}

} // namespace
} // namespace vkl::image::upright
