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

// A small image, and one wide and tall enough to be turned in several tiles and row bands, each
// side a few pixels past a multiple of four.
struct Size {
  int width;
  int height;
};
const Size kSizes[] = {{7, 5}, {150, 71}};

Bytes noise(Size size, int channels) {
  Bytes out;
  std::uint32_t state = 7;
  for (int i = 0; i < size.width * size.height * channels; ++i) {
    state = state * 1664525u + 1013904223u;
    out.push_back(static_cast<std::uint8_t>(state >> 24));
  }
  return out;
}

struct File {
  const char *name;
  Bytes (*write)(Size size, const Bytes &exif, int orientation);
  DecodeOptions options;
};

const File kFiles[] = {
    {"JPEG",
     [](Size s, const Bytes &exif, int) {
       return testsupport::jpeg({s.width, s.height, 3, noise(s, 3), 90, exif});
     }},
    {"JPEG with a profile",
     [](Size s, const Bytes &exif, int) {
       return testsupport::jpeg(
           {s.width, s.height, 3, noise(s, 3), 90, exif, testsupport::linearRGBProfile()});
     }},
    {"grey JPEG kept grey",
     [](Size s, const Bytes &exif, int) {
       return testsupport::jpeg({s.width, s.height, 1, noise(s, 1), 90, exif});
     },
     {.keepGrey = true}},
    {"PNG with alpha",
     [](Size s, const Bytes &exif, int) {
       return testsupport::png(
           {s.width, s.height, PNG_COLOR_TYPE_RGBA, 8, noise(s, 4), {}, {}, {}, exif});
     }},
    {"grey PNG kept grey",
     [](Size s, const Bytes &exif, int) {
       return testsupport::png(
           {s.width, s.height, PNG_COLOR_TYPE_GRAY, 8, noise(s, 1), {}, {}, {}, exif});
     },
     {.keepGrey = true}},
    {"WebP", [](Size s, const Bytes &exif,
                int) { return testsupport::webp(s.width, s.height, noise(s, 4), exif); }},
    {"TIFF",
     [](Size s, const Bytes &, int orientation) {
       return testsupport::tiff(s.width, s.height, noise(s, 3), orientation);
     }},
};

TEST(UprightTests, TurnsAsOrientedDoesForEveryOrientation) {
  for (const Size size : kSizes)
    for (const File &file : kFiles)
      for (int orientation = 1; orientation <= 8; ++orientation) {
        SCOPED_TRACE(testing::Message() << file.name << ", " << size.width << " × " << size.height
                                        << ", orientation " << orientation);
        const Bytes bytes =
            file.write(size, testsupport::exifWithOrientation(orientation), orientation);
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
