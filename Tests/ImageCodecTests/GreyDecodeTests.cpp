/*
 * Checks that decoding with keepGrey gives one byte a pixel for grey files and changes nothing for
 * the others. Small files are built in memory, mostly from a formula for pixel values, then
 * decoded with and without the option, and the grey result must equal the first channel of the
 * RGBA one, before and after turning. Since that comparison would miss an error shared by both
 * decodes, another test holds the grey bytes to fixed values. The rest cover files that must stay
 * RGBA and cut files that must be refused.
 */
#include "ImageCodec/ImageCodec.hpp"
#include "ImageCodec/Orientation.hpp"
#include "ImageFixtures/ImageFixtures.hpp"

#include <gtest/gtest.h>
#include <png.h>

namespace vkl::image::greydecode {
namespace {

using testsupport::Bytes;

// Five pixels a row leave the last byte of a packed row part empty (20 bits at 4 bits a pixel, 10
// at 2), so row alignment is exercised. Width and height differ, so swapped sides show too.
constexpr int kWidth = 5;
constexpr int kHeight = 3;

// Distinct values over the whole range, so a pixel out of place or a wrong rounding shows.
std::uint8_t valueAt(int i) { return static_cast<std::uint8_t>((i * 73 + 11) % 256); }

// Fifteen samples, starting 11, 84, 157, 230, 47; the multiplier 73 is odd, so no value repeats
// within 256 steps.
Bytes greySamples() {
  Bytes out;
  for (int i = 0; i < kWidth * kHeight; ++i)
    out.push_back(valueAt(i));
  return out;
}

// Big-endian 16-bit samples whose low bytes differ from their high ones.
Bytes grey16Samples() {
  Bytes out;
  // The high byte goes first, as PNG stores it: pixel 0 is 11, then 10.
  for (int i = 0; i < kWidth * kHeight; ++i)
    out.insert(out.end(), {valueAt(i), valueAt(i + 7)});
  return out;
}

// Alpha of 0, 255 and values between, over the grey.
Bytes greyAlphaSamples(int bytesPerSample) {
  Bytes out;
  for (int i = 0; i < kWidth * kHeight; ++i) {
    // Pixel 0 is fully transparent and pixel 1 opaque; pixel 2 gets valueAt(5) = 120.
    const std::uint8_t alpha = i == 0 ? 0 : i == 1 ? 255 : valueAt(i + 3);
    // Grey, then alpha, each with its high byte first. The second byte of a 16-bit sample is the
    // first with some bits flipped, so 11 is followed by 81, and reading the wrong byte shows.
    for (std::uint8_t v : {valueAt(i), alpha})
      for (int k = 0; k < bytesPerSample; ++k)
        out.push_back(static_cast<std::uint8_t>(v ^ (k * 0x5A)));
  }
  return out;
}

// A palette of greys, part of it translucent.
std::vector<std::uint8_t> greyPalette(int entries) {
  std::vector<std::uint8_t> out;
  for (int i = 0; i < entries; ++i) {
    // Stepping by 5 spreads the entries: the first four are 11, 120, 229 and 82.
    const std::uint8_t v = valueAt(i * 5);
    out.insert(out.end(), {v, v, v});
  }
  return out;
}

// Indices `bits` deep, packed from the high bits, each row starting on a byte.
Bytes packedIndices(int bits, int entries) {
  Bytes out;
  for (int y = 0; y < kHeight; ++y) {
    // Bits used so far in this row; starting from 0 again makes the first pixel of each row open a
    // new byte.
    int filled = 0;
    for (int x = 0; x < kWidth; ++x) {
      const int index = (y * kWidth + x) % entries;
      if (filled % 8 == 0)
        out.push_back(0);
      // Places the index just below the bits already used. The depth must divide 8, or an index
      // would straddle two bytes and the shift could go negative. At 2 bits with 4 entries, row 0
      // holds 0, 1, 2, 3, 0 and becomes 0x1B, 0x00; row 1 starts at index 1 and becomes 0x6C,
      // 0x40.
      out.back() |= static_cast<std::uint8_t>(index << (8 - bits - filled % 8));
      filled += bits;
    }
  }
  return out;
}

// The first channel of RGBA pixels.
std::vector<std::uint8_t> firstChannel(const std::vector<std::uint8_t> &rgba) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < rgba.size(); i += 4)
    out.push_back(rgba[i]);
  return out;
}

// A grey file that can be written anew for each orientation. The writer is a plain function
// pointer, so the lambdas in the table can capture nothing.
struct GreyFile {
  const char *name;
  // The file with an EXIF block stating the orientation.
  Bytes (*write)(const Bytes &exif);
};

const GreyFile kGreyFiles[] = {
    {"grey PNG 8-bit",
     [](const Bytes &exif) {
       return testsupport::png(
           {kWidth, kHeight, PNG_COLOR_TYPE_GRAY, 8, greySamples(), {}, {}, {}, exif});
     }},
    {"grey PNG 16-bit",
     [](const Bytes &exif) {
       return testsupport::png(
           {kWidth, kHeight, PNG_COLOR_TYPE_GRAY, 16, grey16Samples(), {}, {}, {}, exif});
     }},
    {"grey PNG 4-bit",
     [](const Bytes &exif) {
       // Fifteen pixels counted modulo 16 give the samples 0 to 14, which serve here as grey
       // levels, not as palette indices.
       return testsupport::png(
           {kWidth, kHeight, PNG_COLOR_TYPE_GRAY, 4, packedIndices(4, 16), {}, {}, {}, exif});
     }},
    {"grey and alpha PNG 8-bit",
     [](const Bytes &exif) {
       return testsupport::png(
           {kWidth, kHeight, PNG_COLOR_TYPE_GRAY_ALPHA, 8, greyAlphaSamples(1), {}, {}, {}, exif});
     }},
    {"grey and alpha PNG 16-bit",
     [](const Bytes &exif) {
       return testsupport::png(
           {kWidth, kHeight, PNG_COLOR_TYPE_GRAY_ALPHA, 16, greyAlphaSamples(2), {}, {}, {}, exif});
     }},
    {"grey palette PNG 8-bit with translucent entries",
     [](const Bytes &exif) {
       // The four alphas belong to palette entries 0 to 3; entries 4 to 11 have none and count as
       // opaque.
       return testsupport::png({kWidth,
                                kHeight,
                                PNG_COLOR_TYPE_PALETTE,
                                8,
                                packedIndices(8, 12),
                                greyPalette(12),
                                {0, 128, 255, 77},
                                {},
                                exif});
     }},
    {"grey palette PNG 2-bit",
     [](const Bytes &exif) {
       return testsupport::png({kWidth,
                                kHeight,
                                PNG_COLOR_TYPE_PALETTE,
                                2,
                                packedIndices(2, 4),
                                greyPalette(4),
                                {},
                                {},
                                exif});
     }},
    {"grey palette PNG with an index past the palette",
     [](const Bytes &exif) {
       // Indices run from 0 to 5 over a palette of five, so pixels 5 and 11 point one past its
       // end. The file must still decode, and to the same values both ways.
       return testsupport::png({kWidth,
                                kHeight,
                                PNG_COLOR_TYPE_PALETTE,
                                8,
                                packedIndices(8, 6),
                                greyPalette(5),
                                {},
                                {},
                                exif});
     }},
    {"grayscale JPEG",
     [](const Bytes &exif) {
       return testsupport::jpeg({kWidth, kHeight, 1, greySamples(), 90, exif});
     }},
    {"grayscale JPEG with a colour profile (ignored)",
     [](const Bytes &exif) {
       // An RGB profile on a one-channel JPEG has to leave the decode grey; a grey profile, in a
       // later test, makes it RGBA.
       return testsupport::jpeg(
           {kWidth, kHeight, 1, greySamples(), 90, exif, testsupport::linearRGBProfile()});
     }},
};

TEST(GreyDecodeTests, GreyFilesComeAsTheFirstChannelOfTheirRGBADecode) {
  for (const GreyFile &file : kGreyFiles)
    for (int orientation = 1; orientation <= 8; ++orientation) {
      SCOPED_TRACE(testing::Message() << file.name << ", orientation " << orientation);
      const Bytes exif = testsupport::exifWithOrientation(orientation);
      const Bytes bytes = file.write(exif);
      const DecodedImage rgba = decode(bytes);
      const DecodedImage grey = decode(bytes, {.keepGrey = true});
      // These stop the test on a mismatch, because the steps below walk one buffer four bytes a
      // pixel and the other one byte a pixel.
      ASSERT_EQ(rgba.channels, 4);
      ASSERT_EQ(grey.channels, 1);
      // The size stays that of the stored pixels, 5 × 3 even for orientations 5 to 8: the turn is
      // reported, not applied.
      EXPECT_EQ(grey.width, kWidth);
      EXPECT_EQ(grey.height, kHeight);
      EXPECT_EQ(grey.orientation, orientation);
      EXPECT_EQ(grey.exif, exif);
      EXPECT_EQ(grey.rgba, firstChannel(rgba.rgba));
      // Every channel of the RGBA decode is that grey: nothing is lost by keeping one.
      for (std::size_t i = 0; i < rgba.rgba.size(); i += 4) {
        ASSERT_EQ(rgba.rgba[i + 1], rgba.rgba[i]) << "pixel " << i / 4;
        ASSERT_EQ(rgba.rgba[i + 2], rgba.rgba[i]) << "pixel " << i / 4;
        ASSERT_EQ(rgba.rgba[i + 3], 255) << "pixel " << i / 4;
      }
      // Turned upright, the grey page is still the RGBA page's first channel.
      const Pixels turnedGrey = oriented({grey.width, grey.height, 1, grey.rgba}, orientation);
      // For orientations 5 to 8 both pages must come out 3 × 5, whether a pixel is one byte or
      // four.
      const Pixels turnedRGBA = oriented({rgba.width, rgba.height, 4, rgba.rgba}, orientation);
      EXPECT_EQ(turnedGrey.width, turnedRGBA.width);
      EXPECT_EQ(turnedGrey.height, turnedRGBA.height);
      EXPECT_EQ(turnedGrey.bytes, firstChannel(turnedRGBA.bytes));
    }
}

TEST(GreyDecodeTests, GreyPixelsKeepTheirValuesAndTheirCompositing) {
  // Decoded against values worked out by hand, so both decodes cannot be wrong alike.
  struct Case {
    const char *name;
    testsupport::PNGImage image;
    std::vector<std::uint8_t> grey;
  };
  // For 16 bits, 0x12FF must give 0x12 and 0xAB01 must give 0xAB, where rounding to the nearest
  // 8-bit level would give 0x13 and 0xAA. A 1-bit sample of 1 becomes 255. Alpha scales the grey
  // towards black: 200 × 128 / 255 = 100.4, so 100. In the palette case only entry 0 has an alpha,
  // so 50 and 9 stay as they are.
  const Case cases[] = {
      {"grey", {3, 1, PNG_COLOR_TYPE_GRAY, 8, {0, 128, 255}}, {0, 128, 255}},
      {"16-bit grey keeps the high byte",
       {2, 1, PNG_COLOR_TYPE_GRAY, 16, {0x12, 0xFF, 0xAB, 0x01}},
       {0x12, 0xAB}},
      {"1-bit grey", {3, 1, PNG_COLOR_TYPE_GRAY, 1, {0b1010'0000}}, {255, 0, 255}},
      {"grey over black",
       {3, 1, PNG_COLOR_TYPE_GRAY_ALPHA, 8, {200, 0, 200, 128, 201, 255}},
       {0, 100, 201}},
      {"palette of greys over black",
       {3, 1, PNG_COLOR_TYPE_PALETTE, 8, {0, 1, 2}, {200, 200, 200, 50, 50, 50, 9, 9, 9}, {128}},
       {100, 50, 9}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const DecodedImage image = decode(testsupport::png(c.image), {.keepGrey = true});
    EXPECT_EQ(image.channels, 1);
    EXPECT_EQ(image.rgba, c.grey);
  }
}

TEST(GreyDecodeTests, OtherFilesStayRGBAAndDecodeAsWithoutTheOption) {
  // The channels of rgb differ, while colourless and rgba repeat one grey, so for those two it is
  // the way the file stores them that keeps the decode from coming back as one channel.
  Bytes rgb, colourless, rgba;
  for (int i = 0; i < kWidth * kHeight; ++i) {
    const std::uint8_t v = valueAt(i);
    rgb.insert(rgb.end(), {v, static_cast<std::uint8_t>(255 - v), 7});
    colourless.insert(colourless.end(), {v, v, v});
    rgba.insert(rgba.end(), {v, v, v, 255});
  }
  // Bytes 9 to 11 are entry 3, each 82 at first, so changing one of them leaves a single entry
  // that is not grey. Pixel 3 is the first to use it, and that is enough to keep the whole file
  // RGBA.
  std::vector<std::uint8_t> tintedPalette = greyPalette(4);
  tintedPalette[10] = 1; // the blue of the last entry
  struct Case {
    const char *name;
    Bytes file;
  };
  // Three reasons to stay RGBA: the file stores colour, an embedded profile applies to its greys,
  // or the format gives RGBA even when the channels are equal (WebP, TIFF, BMP).
  std::vector<Case> cases = {
      {"RGB PNG", testsupport::png({kWidth, kHeight, PNG_COLOR_TYPE_RGB, 8, rgb})},
      // Stored as colour: it stays colour here; readtext packs such pages itself.
      {"RGB PNG of equal channels",
       testsupport::png({kWidth, kHeight, PNG_COLOR_TYPE_RGB, 8, colourless})},
      {"palette PNG with one colour", testsupport::png({kWidth, kHeight, PNG_COLOR_TYPE_PALETTE, 8,
                                                        packedIndices(8, 4), tintedPalette})},
      {"grey palette PNG whose colour profile applies",
       testsupport::png({kWidth,
                         kHeight,
                         PNG_COLOR_TYPE_PALETTE,
                         8,
                         packedIndices(8, 4),
                         greyPalette(4),
                         {},
                         testsupport::linearRGBProfile()})},
      {"grey PNG whose grey profile applies", testsupport::png({kWidth,
                                                                kHeight,
                                                                PNG_COLOR_TYPE_GRAY,
                                                                8,
                                                                greySamples(),
                                                                {},
                                                                {},
                                                                testsupport::linearGrayProfile()})},
      {"grey and alpha PNG whose grey profile applies",
       testsupport::png({kWidth,
                         kHeight,
                         PNG_COLOR_TYPE_GRAY_ALPHA,
                         8,
                         greyAlphaSamples(1),
                         {},
                         {},
                         testsupport::linearGrayProfile()})},
      {"grayscale JPEG whose grey profile applies",
       testsupport::jpeg(
           {kWidth, kHeight, 1, greySamples(), 90, {}, testsupport::linearGrayProfile()})},
      {"RGB JPEG", testsupport::jpeg({kWidth, kHeight, 3, rgb, 90})},
      {"WebP of greys", testsupport::webp(kWidth, kHeight, rgba)},
      {"TIFF of greys", testsupport::tiff(kWidth, kHeight, colourless, 6)},
      {"BMP of greys", testsupport::bmp(kWidth, kHeight, colourless)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The plain decode is the reference: the two decodes are held to each other here, not to fixed
    // pixel values.
    const DecodedImage plain = decode(c.file);
    const DecodedImage asked = decode(c.file, {.keepGrey = true});
    EXPECT_EQ(asked.channels, 4);
    EXPECT_EQ(asked.width, plain.width);
    EXPECT_EQ(asked.height, plain.height);
    EXPECT_EQ(asked.orientation, plain.orientation);
    EXPECT_EQ(asked.rgba, plain.rgba);
    EXPECT_EQ(asked.rgba.size(), static_cast<std::size_t>(kWidth) * kHeight * 4);
  }
}

TEST(GreyDecodeTests, BrokenGreyFilesStillFail) {
  const Bytes png = testsupport::png({kWidth, kHeight, PNG_COLOR_TYPE_GRAY, 8, greySamples()});
  const Bytes palette = testsupport::png(
      {kWidth, kHeight, PNG_COLOR_TYPE_PALETTE, 8, packedIndices(8, 4), greyPalette(4)});
  const Bytes jpeg = testsupport::jpeg({kWidth, kHeight, 1, greySamples(), 90});
  struct Case {
    const char *name;
    Bytes file;
    // How many bytes to keep from the front of the file.
    std::size_t keep;
  };
  // The last 12 bytes of a PNG are its IEND chunk (length, type and checksum, 4 bytes each, no
  // data), and the last 2 of a JPEG are its end marker. Without them the pixel data is still
  // complete, yet the decoder must refuse the file rather than return the page.
  const Case cases[] = {
      {"grey PNG cut in half", png, png.size() / 2},
      {"grey PNG without its end", png, png.size() - 12},
      {"grey palette PNG without its end", palette, palette.size() - 12},
      {"grayscale JPEG cut in half", jpeg, jpeg.size() / 2},
      {"grayscale JPEG without its end", jpeg, jpeg.size() - 2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes cut(c.file.begin(), c.file.begin() + static_cast<std::ptrdiff_t>(c.keep));
    EXPECT_THROW(decode(cut, {.keepGrey = true}), ImageCodecError);
  }
}

} // namespace
} // namespace vkl::image::greydecode
