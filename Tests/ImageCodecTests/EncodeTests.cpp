/*
 * Checks the image encoder by round trip and by reading the bytes it writes. Two small packed RGB
 * pictures feed the tests: one is encoded in four formats and decoded again, the other serves the
 * channel, quality and size checks, where the files themselves are compared or searched. A last
 * test reads EXIF capture texts, which come back empty when the block lacks them or cannot be
 * parsed.
 */
#include "ImageCodec/ImageCodec.hpp"
#include "ImageFixtures/ImageFixtures.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>

namespace vkl::image {
namespace {

using testsupport::Bytes;

// A 4 × 2 picture: a red, a green, a blue and a white column on the top row, darker below.
Bytes sampleRGB() {
  // Three bytes a pixel and no row padding: 12 bytes a row, 24 in all, the size the tests below
  // state as 4 × 2 × 3.
  const std::uint8_t top[] = {250, 0, 0, 0, 250, 0, 0, 0, 250, 250, 250, 250};
  const std::uint8_t bottom[] = {100, 0, 0, 0, 100, 0, 0, 0, 100, 100, 100, 100};
  Bytes out(std::begin(top), std::end(top));
  out.insert(out.end(), std::begin(bottom), std::end(bottom));
  return out;
}

// 16 × 8: a reddish left half and a bluish right half, smooth enough for chroma subsampling.
Bytes halves() {
  Bytes out;
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 16; ++x)
      out.insert(out.end(), x < 8 ? std::initializer_list<std::uint8_t>{200, 40, 40}
                                  : std::initializer_list<std::uint8_t>{40, 40, 200});
  return out;
}

TEST(ImageCodecEncodeTests, EveryFormatDecodesBackToThePixels) {
  struct Case {
    const char *name;
    EncodeFormat format;
    const char *magic;
    std::size_t magicAt;
    // Stored beside the text because the TIFF magic ends in a zero byte, which a string-length
    // count would leave out.
    std::size_t magicSize;
    int tolerance;
  };
  const Case cases[] = {
      {"jpeg", EncodeFormat::jpeg, "\xFF\xD8\xFF", 0, 3, 12},
      {"png", EncodeFormat::png, "\x89PNG\r\n\x1A\n", 0, 8, 0},
      {"tiff", EncodeFormat::tiff, "II*\0", 0, 4, 0},
      {"heic", EncodeFormat::heic, "ftypheic", 4, 8, 12},
  };
  const Bytes rgb = halves();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Bytes file;
    // A refused encode is recorded as a failure of this format alone, and the loop goes on to the
    // next.
    try {
      file = encode(c.format, 16, 8, 3, rgb, 92);
    } catch (const ImageCodecError &error) {
      ADD_FAILURE() << error.what();
      continue;
    }
    // Must stop the test before the memcmp, which would read past the end of a short file: HEIC
    // needs 4 + 8 = 12 bytes.
    ASSERT_GE(file.size(), c.magicAt + c.magicSize);
    EXPECT_EQ(0, std::memcmp(file.data() + c.magicAt, c.magic, c.magicSize));
    const DecodedImage back = decode(file);
    ASSERT_EQ(back.width, 16);
    ASSERT_EQ(back.height, 8);
    for (std::size_t pixel = 0; pixel < 16 * 8; ++pixel) {
      // Lossy formats are held only away from the edge between the halves.
      const std::size_t x = pixel % 16;
      // Columns 4 to 11 are skipped, leaving 0 to 3 and 12 to 15; with tolerance 0 all 128 pixels
      // must match exactly.
      if (c.tolerance > 0 && x >= 4 && x < 12)
        continue;
      for (std::size_t k = 0; k < 3; ++k)
        EXPECT_NEAR(back.rgba[pixel * 4 + k], rgb[pixel * 3 + k], c.tolerance)
            << "pixel " << pixel << " channel " << k;
    }
  }
}

TEST(ImageCodecEncodeTests, AFourthChannelIsIgnoredNotBlended) {
  const Bytes rgb = sampleRGB();
  Bytes rgba;
  // i steps by three, so alpha alternates 0, 1, 0, 1: blending by it would wipe out nearly all the
  // colour and change the file.
  for (std::size_t i = 0; i < rgb.size(); i += 3)
    rgba.insert(rgba.end(), {rgb[i], rgb[i + 1], rgb[i + 2], static_cast<std::uint8_t>(i % 2)});
  EXPECT_EQ(encode(EncodeFormat::png, 4, 2, 4, rgba, 92),
            encode(EncodeFormat::png, 4, 2, 3, rgb, 92));
}

// The first quantisation table of a JPEG, in the file's (zig-zag) order.
std::optional<std::vector<int>> lumaTable(const Bytes &jpeg) {
  // After the marker FF DB come two length bytes, then at i + 4 a byte whose high half is 0 for
  // 8-bit entries, then the 64 entries. The loop bound keeps the last one, at i + 68, inside the
  // file.
  for (std::size_t i = 2; i + 4 + 64 < jpeg.size(); ++i)
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xDB && (jpeg[i + 4] >> 4) == 0)
      return std::vector<int>(jpeg.begin() + static_cast<long>(i) + 5,
                              jpeg.begin() + static_cast<long>(i) + 5 + 64);
  return std::nullopt;
}

TEST(ImageCodecEncodeTests, JPEGQualityShowsInItsQuantisationTable) {
  // The standard luminance table scaled to quality 92 (factor 16 %): its DC 16 becomes 3 and its
  // last entry 99 becomes 16. At quality 75 they would be 8 and 50.
  const auto table = lumaTable(encode(EncodeFormat::jpeg, 4, 2, 3, sampleRGB(), 92));
  ASSERT_TRUE(table.has_value());
  EXPECT_EQ((*table)[0], 3);
  // The standard second entry is 11: 11 × 16 % = 1.76, rounded to 2.
  EXPECT_EQ((*table)[1], 2);
  EXPECT_EQ((*table)[63], 16);
  const auto plain = lumaTable(encode(EncodeFormat::jpeg, 4, 2, 3, sampleRGB(), 75));
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ((*plain)[0], 8);
  EXPECT_EQ((*plain)[63], 50);
}

TEST(ImageCodecEncodeTests, RefusesSizesThatDoNotDescribeTheBytes) {
  const Bytes rgb = sampleRGB();
  // 4 × 3 × 3 asks for 36 bytes, but there are 24.
  EXPECT_THROW(encode(EncodeFormat::png, 4, 3, 3, rgb, 92), ImageCodecError);
  // Empty bytes agree with a zero width, 0 × 2 × 3 = 0, so the width itself has to be refused.
  EXPECT_THROW(encode(EncodeFormat::png, 0, 2, 3, {}, 92), ImageCodecError);
  EXPECT_THROW(encode(EncodeFormat::png, 8, 1, 2, rgb, 92), ImageCodecError);
}

TEST(ImageCodecCaptureTests, ReadsTheDateAndOffsetTexts) {
  const CaptureTexts both =
      captureTexts(testsupport::exifWithCaptureDate("2023:07:14 09:30:00", "+02:00"));
  EXPECT_EQ(both.dateTime, "2023:07:14 09:30:00");
  EXPECT_EQ(both.offset, "+02:00");
  const CaptureTexts dateOnly =
      captureTexts(testsupport::exifWithCaptureDate("2023:07:14 09:30:00"));
  EXPECT_EQ(dateOnly.dateTime, "2023:07:14 09:30:00");
  EXPECT_EQ(dateOnly.offset, "");
  const CaptureTexts none = captureTexts(testsupport::exifWithOrientation(6));
  EXPECT_EQ(none.dateTime, "");
  // A big-endian TIFF header cut off inside its four-byte directory offset: the result is empty
  // texts, not an exception.
  const Bytes garbage = {'M', 'M', 0, 42, 0xFF, 0xFF};
  EXPECT_EQ(captureTexts(garbage).dateTime, "");
  EXPECT_EQ(captureTexts({}).dateTime, "");
}

} // namespace
} // namespace vkl::image
