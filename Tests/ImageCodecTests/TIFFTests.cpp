// TIFF samples the codec reads itself: 16-bit ones by the rule every format follows, CMYK as
// CMYK JPEG converts, and rows from strips, tiles and separate planes each in their place.
#include "ImageCodec/ImageCodec.hpp"
#include "ImageFixtures/ImageFixtures.hpp"

#include <gtest/gtest.h>
#include <png.h>
#include <tiffio.h>

#include <cstring>
#include <optional>

namespace vkl::image::tiffdecode {
namespace {

using testsupport::Bytes;
using testsupport::TIFFImage;

// 16-bit samples as the TIFF writer takes them: native order, two bytes each.
Bytes wide(std::initializer_list<std::uint16_t> values) {
  Bytes out(values.size() * 2);
  std::memcpy(out.data(), values.begin(), out.size());
  return out;
}

// The same samples big-endian, as PNG stores them.
Bytes bigEndian(std::initializer_list<std::uint16_t> values) {
  Bytes out;
  for (std::uint16_t v : values)
    out.insert(out.end(), {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)});
  return out;
}

std::vector<int> rgbOf(const DecodedImage &image) {
  std::vector<int> out;
  for (std::size_t i = 0; i < image.rgba.size(); i += 4)
    out.insert(out.end(), {image.rgba[i], image.rgba[i + 1], image.rgba[i + 2]});
  return out;
}

std::optional<DecodedImage> decoded(const Bytes &file) {
  try {
    return decode(file);
  } catch (const ImageCodecError &error) {
    ADD_FAILURE() << error.what();
    return std::nullopt;
  }
}

// Low bytes of 0xFF, 0x80 and 0x01 beside their high bytes: rounding would move several of them
// up a level, the high byte keeps them.
TEST(TIFFTests, SixteenBitSamplesKeepTheirHighByte) {
  const auto greys = {std::uint16_t{0x12FF}, std::uint16_t{0xAB01}, std::uint16_t{0x807F},
                      std::uint16_t{0x0080}, std::uint16_t{0xFFFF}, std::uint16_t{0x00FF}};
  const auto colours = {std::uint16_t{0x12FF}, std::uint16_t{0xAB01}, std::uint16_t{0x80FF},
                        std::uint16_t{0xFE80}, std::uint16_t{0x0001}, std::uint16_t{0x7FFF}};
  struct Case {
    const char *name;
    TIFFImage image;
    std::vector<int> rgb;
  };
  const Case cases[] = {
      {"grey",
       {3, 2, 1, 16, PHOTOMETRIC_MINISBLACK, {}, false, 1, 0, 0, wide(greys)},
       {0x12, 0x12, 0x12, 0xAB, 0xAB, 0xAB, 0x80, 0x80, 0x80, 0, 0, 0, 255, 255, 255, 0, 0, 0}},
      {"RGB",
       {2, 1, 3, 16, PHOTOMETRIC_RGB, {}, false, 1, 0, 0, wide(colours)},
       {0x12, 0xAB, 0x80, 0xFE, 0x00, 0x7F}},
      {"RGBA, alpha composited from its high byte",
       {1,
        1,
        4,
        16,
        PHOTOMETRIC_RGB,
        {EXTRASAMPLE_UNASSALPHA},
        false,
        1,
        0,
        0,
        wide({0xC8FF, 0x64FF, 0x0001, 0x80FF})},
       {100, 50, 0}},
      {"CMYK",
       {1,
        1,
        4,
        16,
        PHOTOMETRIC_SEPARATED,
        {},
        false,
        1,
        0,
        0,
        wide({0x00FF, 0x80FF, 0xFFFF, 0x40FF})},
       {191, 95, 0}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    if (const std::optional<DecodedImage> image = decoded(testsupport::tiff(c.image))) {
      EXPECT_EQ(rgbOf(*image), c.rgb);
    }
  }
  // One rule for every format: the same samples in a 16-bit PNG read the same.
  const DecodedImage tiffGrey = decode(
      testsupport::tiff({3, 2, 1, 16, PHOTOMETRIC_MINISBLACK, {}, false, 1, 0, 0, wide(greys)}));
  const DecodedImage pngGrey =
      decode(testsupport::png({3, 2, PNG_COLOR_TYPE_GRAY, 16, bigEndian(greys)}));
  EXPECT_EQ(tiffGrey.rgba, pngGrey.rgba);
  const DecodedImage tiffRGB =
      decode(testsupport::tiff({2, 1, 3, 16, PHOTOMETRIC_RGB, {}, false, 1, 0, 0, wide(colours)}));
  const DecodedImage pngRGB =
      decode(testsupport::png({2, 1, PNG_COLOR_TYPE_RGB, 16, bigEndian(colours)}));
  EXPECT_EQ(tiffRGB.rgba, pngRGB.rgba);
}

// Inks as stored (0 none): the light left is the share each lets through times the black's,
// rounded as the CMYK JPEG path rounds it.
TEST(TIFFTests, CMYKConvertsAsCMYKJPEGsDo) {
  const TIFFImage image{4,
                        1,
                        4,
                        8,
                        PHOTOMETRIC_SEPARATED,
                        {},
                        false,
                        1,
                        0,
                        0,
                        {0, 0, 0, 0, 255, 0, 0, 0, 0, 127, 255, 64, 0, 0, 0, 255}};
  const Bytes file = testsupport::tiff(image);
  EXPECT_EQ(rgbOf(decode(file)),
            (std::vector<int>{255, 255, 255, 0, 255, 255, 191, 96, 0, 0, 0, 0}));
  // A CMYK JPEG of the same inks, stored inverted as libjpeg readers take them.
  Bytes inverted;
  for (int i = 0; i < 64; ++i)
    inverted.insert(inverted.end(), {255, 128, 0, 191});
  const DecodedImage jpeg = decode(testsupport::jpeg({8, 8, 4, inverted, 100, {}, {}, true}));
  EXPECT_NEAR(jpeg.rgba[1], 96, 2);
}

// Odd widths over several strips, partial tiles at the right and bottom edges, separate planes,
// compressed strips and grey stored white-is-zero: every pixel where the samples put it (colour
// already multiplied by its alpha stays as stored).
TEST(TIFFTests, RowsComeFromStripsTilesAndPlanesInTheirPlaces) {
  const auto samples = [](int width, int height, int channels, int bits) {
    Bytes out;
    for (int i = 0; i < width * height * channels; ++i) {
      const int v = (i * 37 + 11) % 256;
      if (bits == 16)
        out.insert(out.end(), {static_cast<std::uint8_t>(i % 7), static_cast<std::uint8_t>(v)});
      else
        out.push_back(static_cast<std::uint8_t>(v));
    }
    return out;
  };
  // The alpha (the fourth of five samples) made 255.
  const auto opaque = [](Bytes pixels) {
    for (std::size_t i = 3; i < pixels.size(); i += 5)
      pixels[i] = 255;
    return pixels;
  };
  // The 8-bit RGB each stored sample stands for (a 16-bit one's high byte is the second byte
  // written on this little-endian machine).
  const auto expected = [](const TIFFImage &image) {
    std::vector<int> out;
    const int bytes = image.bits / 8;
    for (int p = 0; p < image.width * image.height; ++p)
      for (int k = 0; k < 3; ++k) {
        const int channel = image.samplesPerPixel < 3 ? 0 : k;
        int v = image.samples[static_cast<std::size_t>(
            (p * image.samplesPerPixel + channel) * bytes + bytes - 1)];
        if (image.photometric == PHOTOMETRIC_MINISWHITE)
          v = 255 - v;
        out.push_back(v);
      }
    return out;
  };
  struct Case {
    const char *name;
    TIFFImage image;
  };
  const Case cases[] = {
      {"width 5, one strip",
       {5, 7, 3, 8, PHOTOMETRIC_RGB, {}, false, 1, 0, 0, samples(5, 7, 3, 8)}},
      {"width 5, strips of 2 rows",
       {5, 7, 3, 8, PHOTOMETRIC_RGB, {}, false, 1, 2, 0, samples(5, 7, 3, 8)}},
      {"width 7, deflate strips of 3 rows",
       {7,
        5,
        3,
        8,
        PHOTOMETRIC_RGB,
        {},
        false,
        COMPRESSION_ADOBE_DEFLATE,
        3,
        0,
        samples(7, 5, 3, 8)}},
      {"width 3, LZW",
       {3, 4, 3, 8, PHOTOMETRIC_RGB, {}, false, COMPRESSION_LZW, 0, 0, samples(3, 4, 3, 8)}},
      {"21 x 18 in tiles of 16",
       {21, 18, 3, 8, PHOTOMETRIC_RGB, {}, false, 1, 0, 16, samples(21, 18, 3, 8)}},
      {"16-bit, 19 x 17 in tiles of 16",
       {19, 17, 3, 16, PHOTOMETRIC_RGB, {}, false, 1, 0, 16, samples(19, 17, 3, 16)}},
      {"separate planes, strips of 2 rows",
       {5, 5, 3, 8, PHOTOMETRIC_RGB, {}, true, 1, 2, 0, samples(5, 5, 3, 8)}},
      {"16-bit separate planes",
       {3, 3, 3, 16, PHOTOMETRIC_RGB, {}, true, 1, 0, 0, samples(3, 3, 3, 16)}},
      {"grey, width 7",
       {7, 3, 1, 8, PHOTOMETRIC_MINISBLACK, {}, false, 1, 2, 0, samples(7, 3, 1, 8)}},
      // Five samples a pixel go through libtiff's own RGBA reader, which refused every tile
      // until the file was handed to it mapped.
      {"premultiplied RGBA and one more sample in tiles of 16",
       {20,
        17,
        5,
        8,
        PHOTOMETRIC_RGB,
        {EXTRASAMPLE_ASSOCALPHA, EXTRASAMPLE_UNSPECIFIED},
        false,
        1,
        0,
        16,
        opaque(samples(20, 17, 5, 8))}},
      {"grey stored white-is-zero",
       {5, 2, 1, 8, PHOTOMETRIC_MINISWHITE, {}, false, 1, 0, 0, samples(5, 2, 1, 8)}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    if (const std::optional<DecodedImage> image = decoded(testsupport::tiff(c.image))) {
      EXPECT_EQ(image->width, c.image.width);
      EXPECT_EQ(image->height, c.image.height);
      EXPECT_EQ(rgbOf(*image), expected(c.image));
    }
  }
}

TEST(TIFFTests, MatchPillow) {
  const Bytes rgb16 = wide({0x12FF, 0xAB01, 0x80FF, 0xFE80, 0x0001, 0x7FFF, 0x4444, 0x0100, 0xFFFF,
                            0x8080, 0x7F7F, 0x00FF});
  Bytes rgb8;
  for (int i = 0; i < 7 * 5 * 3; ++i)
    rgb8.push_back(static_cast<std::uint8_t>(i * 29 % 256));
  Bytes cmyk;
  for (int i = 0; i < 6 * 3 * 4; ++i)
    cmyk.push_back(static_cast<std::uint8_t>(i * 53 % 256));
  const std::vector<std::pair<const char *, TIFFImage>> files = {
      {"16-bit RGB", {2, 2, 3, 16, PHOTOMETRIC_RGB, {}, false, 1, 0, 0, rgb16}},
      {"8-bit CMYK", {6, 3, 4, 8, PHOTOMETRIC_SEPARATED, {}, false, 1, 0, 0, cmyk}},
      {"RGB in tiles of 16", {7, 5, 3, 8, PHOTOMETRIC_RGB, {}, false, 1, 0, 16, rgb8}},
      {"RGB in separate planes", {7, 5, 3, 8, PHOTOMETRIC_RGB, {}, true, 1, 2, 0, rgb8}},
  };
  std::vector<Bytes> bytes;
  for (const auto &file : files)
    bytes.push_back(testsupport::tiff(file.second));
  const auto pillow = testsupport::pillowDecode(bytes);
  if (!pillow)
    GTEST_SKIP() << "python3-pil is not installed: TIFFs are not compared with Pillow";
  for (std::size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(files[i].first);
    const DecodedImage image = decode(bytes[i]);
    EXPECT_EQ(image.width, (*pillow)[i].width);
    EXPECT_EQ(image.height, (*pillow)[i].height);
    EXPECT_EQ(image.rgba, (*pillow)[i].rgba);
  }
}

} // namespace
} // namespace vkl::image::tiffdecode
