/*
 * Decodes small images of each supported container and checks pixels, size, orientation, EXIF
 * bytes and errors. The images are encoded in memory by the fixture helpers, passed to decode, and
 * compared with values worked out by hand, with libjpeg's own output or with Pillow's. Decoded
 * pixels are RGBA with transparency already laid over black, so the fourth byte is 255.
 * Orientation is only reported; the pixels stay as stored until oriented turns them. The last
 * tests cut files short or alter their headers and expect an ImageCodecError.
 */
#include "ImageCodec/ImageCodec.hpp"
#include "ImageCodec/Orientation.hpp"
#include "ImageFixtures/ImageFixtures.hpp"
#include "ModelWriter/ModelWriter.hpp"

#include <gtest/gtest.h>
#include <png.h>
// After <cstdio>, which libjpeg's header needs first.
#include <jpeglib.h>

#include <cstdio>
#include <cstdlib>
#include <functional>

namespace vkl::image {
namespace {

using testsupport::Bytes;

// Rows × columns of one colour: width × height × 3 bytes.
Bytes solidRGB(int width, int height, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  Bytes out;
  for (int i = 0; i < width * height; ++i)
    out.insert(out.end(), {r, g, b});
  return out;
}

// Left half one colour, right half another.
Bytes halvesRGB(int width, int height, const std::array<std::uint8_t, 3> &left,
                const std::array<std::uint8_t, 3> &right) {
  Bytes out;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      // With an odd width the middle column goes to the right half: at width 5, columns 0 and 1
      // are left.
      const auto &c = x < width / 2 ? left : right;
      out.insert(out.end(), c.begin(), c.end());
    }
  return out;
}

// Reads red, green and blue from row-major pixels of four bytes: x 7, y 3 in an image 8 wide
// starts at byte 31 * 4 = 124. The position is not checked, so callers must stay inside the image.
std::array<int, 3> pixelAt(const DecodedImage &image, int x, int y) {
  const std::size_t at = (static_cast<std::size_t>(y) * image.width + x) * 4;
  return {image.rgba[at], image.rgba[at + 1], image.rgba[at + 2]};
}

// Each channel is judged on its own; a tolerance of 0 asks for exact equality.
void expectNear(const std::array<int, 3> &got, const std::array<int, 3> &want, int tolerance) {
  for (int k = 0; k < 3; ++k)
    EXPECT_NEAR(got[k], want[k], tolerance) << "channel " << k;
}

// Each layout must end as 8-bit RGB with a fourth byte of 255: palettes looked up, short samples
// widened, long ones cut to their high byte and alpha multiplied in.
TEST(ImageCodecPNGTests, ConvertsEveryPixelLayoutToRGBOverBlack) {
  struct Case {
    const char *name;
    testsupport::PNGImage image;
    std::vector<std::uint8_t> rgba; // expected, two pixels
  };
  // Grey 200 under alpha 128 gives 200 * 128 / 255, about 100, and alpha 51 is a fifth, so 255,
  // 100, 0 becomes 51, 20, 0. Of 16-bit samples the high byte counts: 0x1234 gives 18, and an
  // alpha of 0x0009 counts as 0. In the 2-bit palette row 0b0001'0000 holds index 0, then index 1,
  // from the high bits down. A single grey bit widens to 0 or 255.
  const Case cases[] = {
      {"grey", {2, 1, PNG_COLOR_TYPE_GRAY, 8, {10, 200}}, {10, 10, 10, 255, 200, 200, 200, 255}},
      {"grey with alpha",
       {2, 1, PNG_COLOR_TYPE_GRAY_ALPHA, 8, {200, 255, 200, 128}},
       {200, 200, 200, 255, 100, 100, 100, 255}},
      {"palette with transparency",
       {2, 1, PNG_COLOR_TYPE_PALETTE, 8, {0, 1}, {255, 0, 0, 0, 0, 255}, {255, 0}},
       {255, 0, 0, 255, 0, 0, 0, 255}},
      {"2-bit palette",
       {2, 1, PNG_COLOR_TYPE_PALETTE, 2, {0b0001'0000}, {1, 2, 3, 40, 50, 60}},
       {1, 2, 3, 255, 40, 50, 60, 255}},
      {"16-bit RGB",
       {2,
        1,
        PNG_COLOR_TYPE_RGB,
        16,
        {0xFF, 0xFF, 0x80, 0x00, 0x00, 0x00, 0, 0, 0x12, 0x34, 0xFF, 0xFF}},
       {255, 128, 0, 255, 0, 18, 255, 255}},
      {"RGBA composited",
       {2, 1, PNG_COLOR_TYPE_RGBA, 8, {255, 100, 0, 51, 10, 20, 30, 0}},
       {51, 20, 0, 255, 0, 0, 0, 255}},
      {"RGB", {2, 1, PNG_COLOR_TYPE_RGB, 8, {1, 2, 3, 4, 5, 6}}, {1, 2, 3, 255, 4, 5, 6, 255}},
      {"16-bit grey",
       {2, 1, PNG_COLOR_TYPE_GRAY, 16, {0x12, 0xFF, 0xAB, 0x01}},
       {0x12, 0x12, 0x12, 255, 0xAB, 0xAB, 0xAB, 255}},
      {"1-bit grey",
       {2, 1, PNG_COLOR_TYPE_GRAY, 1, {0b1000'0000}},
       {255, 255, 255, 255, 0, 0, 0, 255}},
      {"16-bit grey with alpha",
       {2, 1, PNG_COLOR_TYPE_GRAY_ALPHA, 16, {200, 1, 128, 0, 7, 7, 255, 255}},
       {100, 100, 100, 255, 7, 7, 7, 255}},
      {"16-bit RGBA composited",
       {2, 1, PNG_COLOR_TYPE_RGBA, 16, {255, 0, 100, 0, 0, 0, 51, 0, 1, 1, 2, 2, 3, 3, 0, 9}},
       {51, 20, 0, 255, 0, 0, 0, 255}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const DecodedImage image = decode(testsupport::png(c.image));
    EXPECT_EQ(image.width, 2);
    EXPECT_EQ(image.height, 1);
    EXPECT_EQ(image.rgba, c.rgba);
    // No EXIF was written, so the orientation must be the neutral 1 and the block empty.
    EXPECT_EQ(image.orientation, 1);
    EXPECT_TRUE(image.exif.empty());
  }
}

// libjpeg's own decode of a JPEG to packed RGB (grey repeated), with a fourth byte of 255.
std::vector<std::uint8_t> libjpegRGBA(const Bytes &file) {
  jpeg_decompress_struct info{};
  jpeg_error_mgr errors{};
  // The standard error handler ends the process on a fatal error, so this helper is only for files
  // that are known to be well formed.
  info.err = jpeg_std_error(&errors);
  jpeg_create_decompress(&info);
  // libjpeg reads from this memory without copying it, so the file must stay alive until decoding
  // is finished.
  jpeg_mem_src(&info, file.data(), static_cast<unsigned long>(file.size()));
  jpeg_read_header(&info, TRUE);
  // Must come after the header is read, which sets a default, and before decompression starts,
  // which fixes the choice. It also makes libjpeg repeat grey into three channels.
  info.out_color_space = JCS_RGB;
  jpeg_start_decompress(&info);
  // The output size is only used after the start call, which settles it.
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(info.output_width) * info.output_height *
                                3);
  // Reading a line advances output_scanline, so the row pointer is worked out anew on each turn.
  while (info.output_scanline < info.output_height) {
    JSAMPROW row =
        rgb.data() + static_cast<std::size_t>(info.output_scanline) * info.output_width * 3;
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  std::vector<std::uint8_t> rgba;
  for (std::size_t i = 0; i < rgb.size(); i += 3)
    rgba.insert(rgba.end(), {rgb[i], rgb[i + 1], rgb[i + 2], 255});
  return rgba;
}

// Compares whole buffers with no tolerance, so a different upsampling or a rounding step in the
// colour conversion would show.
TEST(ImageCodecJPEGTests, PixelsAreLibjpegsOwnRGBDecode) {
  // Smooth colour with some noise, in sizes that end inside a block, so the chroma upsampling
  // at the edges and the wide conversion paths both run.
  const auto picture = [](int width, int height, int components) {
    Bytes out;
    // A fixed seed gives the same picture on each run.
    std::uint32_t noise = 99;
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x)
        for (int k = 0; k < components; ++k) {
          // Unsigned arithmetic wraps, which the generator relies on. Only the top four bits are
          // used, adding 0 to 15 to a ramp that climbs with x and rises by 3, 6 or 9 per row
          // depending on the channel. Sums past 255 wrap too.
          noise = noise * 1664525u + 1013904223u;
          out.push_back(static_cast<std::uint8_t>(
              (x * 255 / width + y * 3 * (k + 1) + static_cast<int>(noise >> 28)) % 256));
        }
    return out;
  };
  struct Case {
    const char *name;
    testsupport::JPEGImage image;
  };
  // The first three sizes are no multiples of 8 in either direction: 37 is four blocks and 5
  // pixels.
  const Case cases[] = {
      {"colour 37 x 23", {37, 23, 3, picture(37, 23, 3), 90}},
      {"colour 131 x 70 at quality 50", {131, 70, 3, picture(131, 70, 3), 50}},
      {"grey 33 x 17", {33, 17, 1, picture(33, 17, 1), 80}},
      {"colour with EXIF", {16, 9, 3, picture(16, 9, 3), 95, testsupport::exifWithOrientation(8)}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes file = testsupport::jpeg(c.image);
    const DecodedImage image = decode(file);
    EXPECT_EQ(image.channels, 4);
    EXPECT_EQ(image.rgba, libjpegRGBA(file));
  }
}

TEST(ImageCodecColourTests, EmbeddedProfilesAreConvertedToSRGB) {
  // Linear 0.5 is sRGB 0.735, so a mid grey brightens to about 188 once the profile is applied.
  const Bytes rgb = solidRGB(2, 2, 128, 128, 128);
  const DecodedImage withProfile = decode(testsupport::png(
      {2, 2, PNG_COLOR_TYPE_RGB, 8, rgb, {}, {}, testsupport::linearRGBProfile()}));
  expectNear(pixelAt(withProfile, 1, 1), {188, 188, 188}, 2);
  const DecodedImage grey = decode(testsupport::png(
      {2, 2, PNG_COLOR_TYPE_GRAY, 8, Bytes(4, 128), {}, {}, testsupport::linearGrayProfile()}));
  expectNear(pixelAt(grey, 0, 0), {188, 188, 188}, 2);
  const DecodedImage without = decode(testsupport::png({2, 2, PNG_COLOR_TYPE_RGB, 8, rgb}));
  // Without a profile the samples must pass through untouched, hence a tolerance of 0.
  expectNear(pixelAt(without, 1, 1), {128, 128, 128}, 0);
  // A profile of another colour space than the samples is ignored, not misapplied.
  const DecodedImage mismatched = decode(
      testsupport::jpeg({8, 8, 1, Bytes(64, 128), 100, {}, testsupport::linearRGBProfile()}));
  expectNear(pixelAt(mismatched, 4, 4), {128, 128, 128}, 1);

  // The same conversion through the JPEG path, with a little more tolerance because the
  // compression is lossy too.
  const DecodedImage jpeg = decode(testsupport::jpeg(
      {8, 8, 3, solidRGB(8, 8, 128, 128, 128), 100, {}, testsupport::linearRGBProfile()}));
  expectNear(pixelAt(jpeg, 4, 4), {188, 188, 188}, 3);
}

// Inks as libjpeg-based readers take them, with an Adobe marker or without: every value stored
// inverted (255 no ink), the light left the share each ink lets through times the black's.
TEST(ImageCodecColourTests, CMYKJPEGsAreReadInvertedWithOrWithoutAnAdobeMarker) {
  struct Case {
    const char *name;
    std::array<std::uint8_t, 4> stored;
    std::array<int, 3> rgb;
  };
  // In the last row magenta and black are both stored as 128. Green is 128 * 128 / 255, about 64,
  // while red and blue lose only the black's share and stay at 128.
  const Case cases[] = {
      {"no ink", {255, 255, 255, 255}, {255, 255, 255}},
      {"full cyan", {0, 255, 255, 255}, {0, 255, 255}},
      {"full black", {255, 255, 255, 0}, {0, 0, 0}},
      {"half magenta over half black", {255, 128, 255, 128}, {128, 64, 128}},
  };
  for (const Case &c : cases)
    for (const bool adobe : {false, true}) {
      SCOPED_TRACE(testing::Message() << c.name << (adobe ? ", Adobe marker" : ", no marker"));
      // All 64 pixels of the block are alike, so compression adds almost no error and a tolerance
      // of 2 is enough.
      Bytes samples;
      for (int i = 0; i < 64; ++i)
        samples.insert(samples.end(), c.stored.begin(), c.stored.end());
      expectNear(pixelAt(decode(testsupport::jpeg({8, 8, 4, samples, 100, {}, {}, adobe})), 3, 3),
                 c.rgb, 2);
    }
}

TEST(ImageCodecColourTests, CMYKJPEGsMatchPillow) {
  // Four different ramps, one for each ink, so inks in the wrong order would show. The factors
  // keep the values within a byte: x * 6 ends at 234 and 128 + y * 5 at 243.
  Bytes samples;
  for (int y = 0; y < 24; ++y)
    for (int x = 0; x < 40; ++x)
      samples.insert(samples.end(),
                     {static_cast<std::uint8_t>(x * 6), static_cast<std::uint8_t>(y * 10),
                      static_cast<std::uint8_t>(255 - x * 3),
                      static_cast<std::uint8_t>(128 + y * 5)});
  for (const bool adobe : {false, true}) {
    SCOPED_TRACE(adobe ? "Adobe marker" : "no marker");
    const Bytes file = testsupport::jpeg({40, 24, 4, samples, 90, {}, {}, adobe});
    const std::optional<testsupport::PillowImage> pillow = testsupport::pillowDecode(file);
    // Skips on the first pass already, since the marker makes no difference to whether Pillow is
    // there.
    if (!pillow)
      GTEST_SKIP() << "python3-pil is not installed: CMYK JPEGs are not compared with Pillow";
    const DecodedImage image = decode(file);
    ASSERT_EQ(image.width, pillow->width);
    ASSERT_EQ(image.height, pillow->height);
    // Exact equality needs the same JPEG decode and the same rounding of the ink product as
    // Pillow's.
    EXPECT_EQ(image.rgba, pillow->rgba);
  }
}

TEST(ImageCodecOrientationTests, ReportsTheEXIFOrientationOfEachContainer) {
  const Bytes rgb = halvesRGB(16, 8, {255, 0, 0}, {0, 255, 0});
  Bytes rgba;
  // The WebP fixture takes four bytes per pixel, unlike the others.
  for (std::size_t i = 0; i < rgb.size(); i += 3)
    rgba.insert(rgba.end(), {rgb[i], rgb[i + 1], rgb[i + 2], 255});
  struct Case {
    const char *name;
    Bytes file;
    int orientation;
  };
  // Orientation 6 is stored in the place each container has for it. The last two rows must fall
  // back to 1, once because there is no EXIF and once because the tag holds text and not a number.
  const Case cases[] = {
      {"JPEG APP1", testsupport::jpeg({16, 8, 3, rgb, 95, testsupport::exifWithOrientation(6)}), 6},
      {"PNG eXIf",
       testsupport::png(
           {16, 8, PNG_COLOR_TYPE_RGB, 8, rgb, {}, {}, {}, testsupport::exifWithOrientation(6)}),
       6},
      {"WebP EXIF", testsupport::webp(16, 8, rgba, testsupport::exifWithOrientation(6)), 6},
      {"TIFF IFD0", testsupport::tiff(16, 8, rgb, 6), 6},
      {"JPEG without EXIF", testsupport::jpeg({16, 8, 3, rgb}), 1},
      {"JPEG orientation as text",
       testsupport::jpeg({16, 8, 3, rgb, 95, testsupport::exifWithOrientation(6, true)}), 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const DecodedImage image = decode(c.file);
    EXPECT_EQ(image.orientation, c.orientation);
    // Pixels come as stored: 16 wide, red on the left.
    ASSERT_EQ(image.width, 16);
    ASSERT_EQ(image.height, 8);
    // Sampled well away from the colour edge at x = 8, where lossy compression would blend red and
    // green.
    expectNear(pixelAt(image, 2, 4), {255, 0, 0}, 12);
    // Turned upright, the stored left column becomes the top rows.
    const Pixels upright = oriented({image.width, image.height, 4, image.rgba}, image.orientation);
    // Orientation 6 is a quarter turn, so 16 x 8 becomes 8 x 16. The rows that report 1 have
    // nothing to turn.
    if (c.orientation == 6) {
      EXPECT_EQ(upright.width, 8);
      EXPECT_EQ(upright.height, 16);
      // Column 4 of row 2, and below it of row 13, in an image now 8 pixels wide. These rows come
      // from the stored columns 2 and 13, so the upper one is red and the lower one green; a turn
      // the other way would swap them.
      const std::uint8_t *top = &upright.bytes[(2 * 8 + 4) * 4];
      const std::uint8_t *bottom = &upright.bytes[(13 * 8 + 4) * 4];
      EXPECT_GT(top[0], 200);
      EXPECT_LT(top[1], 60);
      EXPECT_LT(bottom[0], 60);
      EXPECT_GT(bottom[1], 200);
    }
  }
}

TEST(ImageCodecOrientationTests, HandsOutTheEXIFBlockFromItsTIFFHeader) {
  const Bytes exif = testsupport::exifWithOrientation(3);
  const DecodedImage image =
      decode(testsupport::jpeg({8, 8, 3, solidRGB(8, 8, 1, 2, 3), 95, exif}));
  EXPECT_EQ(image.orientation, 3);
  // The whole block must come back byte for byte, without the marker bytes that JPEG puts in front
  // of it.
  EXPECT_EQ(image.exif, exif);
  // Stops the test before the index below could run past a short block.
  ASSERT_GE(image.exif.size(), 4u);
  // The first letter of the TIFF byte-order mark II, which means little-endian.
  EXPECT_EQ(image.exif[0], 'I');
}

TEST(ImageCodecFormatTests, ReadsEveryFormatsFirstImage) {
  const Bytes rgb = halvesRGB(8, 4, {250, 10, 10}, {10, 10, 250});
  Bytes rgba;
  for (std::size_t i = 0; i < rgb.size(); i += 3)
    rgba.insert(rgba.end(), {rgb[i], rgb[i + 1], rgb[i + 2], 255});
  // The GIF fixture takes palette indices: 0 for the left half and 1 for the right, matching the
  // two colours used elsewhere.
  Bytes indices;
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 8; ++x)
      indices.push_back(x < 4 ? 0 : 1);
  struct Case {
    const char *name;
    Bytes file;
    // Zero where the format keeps pixels exactly; JPEG and HEIF are lossy and get room.
    int tolerance;
  };
  std::vector<Case> cases = {
      {"WebP", testsupport::webp(8, 4, rgba), 0},
      {"GIF", testsupport::gif(8, 4, indices, {250, 10, 10, 10, 10, 250}), 0},
      {"TIFF", testsupport::tiff(8, 4, rgb), 0},
      {"BMP", testsupport::bmp(8, 4, rgb), 0},
      {"JPEG", testsupport::jpeg({8, 4, 3, rgb, 100}), 16},
  };
  // HEIF is tried only where an encoder is present; its absence is printed and does not fail the
  // test.
  if (std::optional<Bytes> heif = testsupport::heif(8, 4, rgb))
    cases.push_back({"HEIF", *heif, 24});
  else
    std::cerr << "no HEIF encoder plugin: HEIF reading is not tried\n";
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const DecodedImage image = decode(c.file);
    ASSERT_EQ(image.width, 8);
    ASSERT_EQ(image.height, 4);
    ASSERT_EQ(image.rgba.size(), 8u * 4 * 4);
    // The two corners hold red and blue, so a mirrored image or a swap of the red and blue
    // channels would show.
    expectNear(pixelAt(image, 0, 0), {250, 10, 10}, c.tolerance);
    expectNear(pixelAt(image, 7, 3), {10, 10, 250}, c.tolerance);
    EXPECT_EQ(image.rgba[3], 255);
    EXPECT_EQ(image.orientation, 1);
  }
}

TEST(ImageCodecFormatTests, TransparentGIFPixelsAreBlack) {
  // The last argument makes index 0 transparent. Its palette colour 9, 9, 9 must not come through.
  const DecodedImage image = decode(testsupport::gif(2, 1, {0, 1}, {9, 9, 9, 200, 100, 50}, 0));
  EXPECT_EQ(image.rgba, (std::vector<std::uint8_t>{0, 0, 0, 255, 200, 100, 50, 255}));
}

// The CRC of PNG chunks.
std::uint32_t crc32(const std::uint8_t *data, std::size_t size) {
  // Works bit by bit from the low end. The mask 0 - (crc & 1) is all ones when the low bit is set
  // and zero otherwise, so the polynomial is mixed in only when a set bit is shifted out. The
  // start value and the final inversion are part of the PNG definition.
  std::uint32_t crc = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < size; ++i) {
    crc ^= data[i];
    for (int k = 0; k < 8; ++k)
      crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return crc ^ 0xFFFFFFFFu;
}

// The 8 × 8 fixtures of every format, to cut short.
std::vector<std::pair<std::string, Bytes>> fixtures() {
  const Bytes rgb = halvesRGB(8, 8, {200, 0, 0}, {0, 0, 200});
  Bytes rgba;
  for (std::size_t i = 0; i < rgb.size(); i += 3)
    rgba.insert(rgba.end(), {rgb[i], rgb[i + 1], rgb[i + 2], 255});
  // Parentheses matter: this is 64 entries of index 1, while braces would make a list of two
  // numbers.
  Bytes indices(64, 1);
  std::vector<std::pair<std::string, Bytes>> files = {
      {"JPEG", testsupport::jpeg({8, 8, 3, rgb})},
      {"PNG", testsupport::png({8, 8, PNG_COLOR_TYPE_RGB, 8, rgb})},
      {"WebP", testsupport::webp(8, 8, rgba)},
      {"GIF", testsupport::gif(8, 8, indices, {0, 0, 0, 1, 2, 3})},
      {"TIFF", testsupport::tiff(8, 8, rgb)},
      {"BMP", testsupport::bmp(8, 8, rgb)},
  };
  // Without an encoder the list is simply one format shorter.
  if (std::optional<Bytes> heif = testsupport::heif(8, 8, rgb))
    files.emplace_back("HEIF", *heif);
  return files;
}

TEST(ImageCodecFailureTests, TruncatedCopiesFail) {
  for (const auto &[name, file] : fixtures()) {
    SCOPED_TRACE(name);
    // The complete file must decode first, otherwise a failure of the cut copies would prove
    // nothing.
    EXPECT_NO_THROW(decode(file));
    // Half a file loses much of the picture; 12 missing bytes only touch the end, which a lenient
    // reader might fill in by itself. The subtraction needs files longer than 12 bytes.
    for (const std::size_t keep : {file.size() / 2, file.size() - 12}) {
      SCOPED_TRACE(keep);
      const Bytes cut(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(keep));
      EXPECT_THROW(decode(cut), ImageCodecError);
    }
  }
}

TEST(ImageCodecFailureTests, RefusesWhatIsNoImageOrTooLarge) {
  // A PNG header claiming 65536 × 65536 pixels (2^32) is refused before anything is allocated.
  Bytes huge = testsupport::png({1, 1, PNG_COLOR_TYPE_GRAY, 8, {0}});
  // PNG numbers are big-endian, so these bytes are 65536.
  const std::uint8_t side[4] = {0, 1, 0, 0};
  // The signature takes 8 bytes, the chunk length 4 and the chunk type 4, so the width starts at
  // 16 and the height at 20.
  std::copy(side, side + 4, huge.begin() + 16);
  std::copy(side, side + 4, huge.begin() + 20);
  // The checksum covers the 4 type bytes from offset 12 and the 13 data bytes. It has to be
  // renewed, or the file could be refused for a bad checksum before its size is looked at.
  const std::uint32_t crc = crc32(huge.data() + 12, 17);
  // Stored big-endian right after the data, at 12 + 17 = 29: the first byte takes the top 8 bits.
  for (int k = 0; k < 4; ++k)
    huge[29 + k] = static_cast<std::uint8_t>(crc >> (24 - 8 * k));
  Bytes bmpHuge = testsupport::bmp(1, 1, {1, 2, 3});
  // BMP numbers are little-endian: width is at bytes 18 to 21, so 0x40 in its third byte adds 64 *
  // 65536. The height at 22 to 25 is changed in the same way.
  bmpHuge[20] = 0x40; // width 2^22
  bmpHuge[24] = 0x40; // height 2^22
  Bytes bmpZero = testsupport::bmp(1, 1, {1, 2, 3});
  // The low byte of the width held the 1, so the width is now 0.
  bmpZero[18] = 0;
  struct Case {
    const char *name;
    Bytes bytes;
    std::string detail; // part of the error text
  };
  // The three signature bytes are enough to be taken for a JPEG, so that error must come from the
  // JPEG reader and not from the check for known formats.
  const Case cases[] = {
      {"empty", {}, "not an image"},
      {"text", {'h', 'e', 'l', 'l', 'o'}, "not an image"},
      {"JPEG signature only", {0xFF, 0xD8, 0xFF}, "jpeg"},
      {"PNG of 2^32 pixels", huge, "outside 1"},
      {"BMP of 2^44 pixels", bmpHuge, "outside 1"},
      {"BMP of width 0", bmpZero, "outside 1"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    try {
      decode(c.bytes);
      ADD_FAILURE() << "decoded";
    } catch (const ImageCodecError &error) {
      EXPECT_NE(std::string(error.what()).find(c.detail), std::string::npos) << error.what();
    }
  }
}

// Reading from a path must give the same kind of error as bad bytes do, so callers need to catch
// only one type.
TEST(ImageCodecFailureTests, ReadsFilesAndRefusesMissingOnes) {
  modelwriter::ScratchFolder scratch;
  const std::string path = (scratch / "photo.png").string();
  testsupport::writeFile(path, testsupport::png({2, 1, PNG_COLOR_TYPE_GRAY, 8, {10, 200}}));
  EXPECT_EQ(decodeFile(path).width, 2);
  EXPECT_THROW(decodeFile((scratch / "missing.png").string()), ImageCodecError);
  // A folder's path exists but cannot be read as a file, which is a different failure from a
  // missing one.
  EXPECT_THROW(decodeFile(scratch.path().string()), ImageCodecError);
}

} // namespace
} // namespace vkl::image
