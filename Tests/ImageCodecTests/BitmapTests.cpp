// Windows bitmaps against layouts worked out by hand: padded rows, bitfields, run lengths.
#include "ImageCodec/ImageCodec.hpp"
#include "ImageFixtures/ImageFixtures.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include <unistd.h>

namespace vkl::image::bitmap {
namespace {

using testsupport::BMPImage;
using testsupport::Bytes;

// Distinct colours for every index, so a pixel read from the wrong place shows.
std::vector<std::uint8_t> paletteOf(int bits) {
  // Colours lie flat as RGB triples, so index i starts at byte 3 * i. The factors keep each value
  // within a byte: at 4 bits the last entry is 240, 15, 115, and in the twelve-entry palette it is
  // 220, 20, 77.
  switch (bits) {
  case 1:
    return {10, 20, 30, 200, 150, 100};
  case 4: {
    std::vector<std::uint8_t> out;
    for (int i = 0; i < 16; ++i)
      out.insert(out.end(),
                 {static_cast<std::uint8_t>(16 * i), static_cast<std::uint8_t>(255 - 16 * i),
                  static_cast<std::uint8_t>(100 + i)});
    return out;
  }
  default: {
    // Twelve entries: a row read from its padding (0xEE) points past them.
    std::vector<std::uint8_t> out;
    for (int i = 0; i < 12; ++i)
      out.insert(out.end(),
                 {static_cast<std::uint8_t>(20 * i), static_cast<std::uint8_t>(240 - 20 * i),
                  static_cast<std::uint8_t>(7 * i)});
    return out;
  }
  }
}

// The decode, or a failure of the case that goes on with the next one.
std::optional<DecodedImage> decoded(const Bytes &file) {
  // Only the codec's own error is turned into a recorded failure; another exception would leave
  // this function and end the whole test.
  try {
    return decode(file);
  } catch (const ImageCodecError &error) {
    ADD_FAILURE() << error.what();
    return std::nullopt;
  }
}

// RGB of each pixel, top row first.
std::vector<int> rgbOf(const DecodedImage &image) {
  // The fourth byte of each pixel is stepped over, so these comparisons say nothing about alpha.
  std::vector<int> out;
  for (std::size_t i = 0; i < image.rgba.size(); i += 4)
    out.insert(out.end(), {image.rgba[i], image.rgba[i + 1], image.rgba[i + 2]});
  return out;
}

// Builds the expected RGB by looking each index up in the palette: in the twelve-entry palette,
// index 3 reads bytes 9 to 11 and gives 60, 180, 21. There is no range check, so an index must be
// below the number of entries.
std::vector<int> coloursOf(const std::vector<int> &indices,
                           const std::vector<std::uint8_t> &palette) {
  std::vector<int> out;
  for (int index : indices)
    for (int k = 0; k < 3; ++k)
      out.push_back(palette[static_cast<std::size_t>(index) * 3 + k]);
  return out;
}

// Two rows each, the bottom one stored first, every row padded to four bytes with 0xEE (and the
// unused bits of a last byte set), so a row read from anywhere but its padded offset shows. (Rows
// of seven 4-bit pixels fill their four bytes exactly: only a stride other than 4 shows there.)
TEST(BitmapTests, RowsStartAtTheirPaddedOffsets) {
  struct Case {
    const char *name;
    int bits;
    int width;
    // The pixel bytes just as they lie in the file: bottom row first, padding included.
    Bytes stored;
    std::vector<int> expected; // top row first: RGB for 24 bits, palette indices below
  };
  // A row takes width times bits, rounded up to 32 bits: five 24-bit pixels are 15 bytes and fill
  // 16. Colours are stored blue first, so 6E 3C 0A is 10, 60, 110 in the expected list. Below 8
  // bits the high bits are the leftmost pixel: 9A BD at width 3 gives 9, 10, 11 and the D is
  // unused, and 5F (0101 1111) at one bit and width 3 gives 0, 1, 0.
  const Case cases[] = {
      {"24-bit, width 1",
       24,
       1,
       {0x6E, 0x3C, 0x0A, 0xEE, 0xC8, 0x96, 0x64, 0xEE},
       {100, 150, 200, 10, 60, 110}},
      {"24-bit, width 2",
       24,
       2,
       {0x6E, 0x3C, 0x0A, 0x6F, 0x3D, 0x0B, 0xEE, 0xEE, 0xC8, 0x96, 0x64, 0xCB, 0x98, 0x65, 0xEE,
        0xEE},
       {100, 150, 200, 101, 152, 203, 10, 60, 110, 11, 61, 111}},
      {"24-bit, width 3",
       24,
       3,
       {0x6E, 0x3C, 0x0A, 0x6F, 0x3D, 0x0B, 0x70, 0x3E, 0x0C, 0xEE, 0xEE, 0xEE,
        0xC8, 0x96, 0x64, 0xCB, 0x98, 0x65, 0xCE, 0x9A, 0x66, 0xEE, 0xEE, 0xEE},
       {100, 150, 200, 101, 152, 203, 102, 154, 206, 10, 60, 110, 11, 61, 111, 12, 62, 112}},
      {"24-bit, width 5",
       24,
       5,
       {0x6E, 0x3C, 0x0A, 0x6F, 0x3D, 0x0B, 0x70, 0x3E, 0x0C, 0x71, 0x3F,
        0x0D, 0x72, 0x40, 0x0E, 0xEE, 0xC8, 0x96, 0x64, 0xCB, 0x98, 0x65,
        0xCE, 0x9A, 0x66, 0xD1, 0x9C, 0x67, 0xD4, 0x9E, 0x68, 0xEE},
       {100, 150, 200, 101, 152, 203, 102, 154, 206, 103, 156, 209, 104, 158, 212,
        10,  60,  110, 11,  61,  111, 12,  62,  112, 13,  63,  113, 14,  64,  114}},
      {"24-bit, width 7",
       24,
       7,
       {0x6E, 0x3C, 0x0A, 0x6F, 0x3D, 0x0B, 0x70, 0x3E, 0x0C, 0x71, 0x3F, 0x0D,
        0x72, 0x40, 0x0E, 0x73, 0x41, 0x0F, 0x74, 0x42, 0x10, 0xEE, 0xEE, 0xEE,
        0xC8, 0x96, 0x64, 0xCB, 0x98, 0x65, 0xCE, 0x9A, 0x66, 0xD1, 0x9C, 0x67,
        0xD4, 0x9E, 0x68, 0xD7, 0xA0, 0x69, 0xDA, 0xA2, 0x6A, 0xEE, 0xEE, 0xEE},
       {100, 150, 200, 101, 152, 203, 102, 154, 206, 103, 156, 209, 104, 158,
        212, 105, 160, 215, 106, 162, 218, 10,  60,  110, 11,  61,  111, 12,
        62,  112, 13,  63,  113, 14,  64,  114, 15,  65,  115, 16,  66,  116}},
      {"8-bit, width 1", 8, 1, {0x03, 0xEE, 0xEE, 0xEE, 0x01, 0xEE, 0xEE, 0xEE}, {1, 3}},
      {"8-bit, width 2", 8, 2, {0x03, 0x0A, 0xEE, 0xEE, 0x01, 0x06, 0xEE, 0xEE}, {1, 6, 3, 10}},
      {"8-bit, width 3",
       8,
       3,
       {0x03, 0x0A, 0x05, 0xEE, 0x01, 0x06, 0x0B, 0xEE},
       {1, 6, 11, 3, 10, 5}},
      {"8-bit, width 5",
       8,
       5,
       {0x03, 0x0A, 0x05, 0x00, 0x07, 0xEE, 0xEE, 0xEE, 0x01, 0x06, 0x0B, 0x04, 0x09, 0xEE, 0xEE,
        0xEE},
       {1, 6, 11, 4, 9, 3, 10, 5, 0, 7}},
      {"8-bit, width 7",
       8,
       7,
       {0x03, 0x0A, 0x05, 0x00, 0x07, 0x02, 0x09, 0xEE, 0x01, 0x06, 0x0B, 0x04, 0x09, 0x02, 0x07,
        0xEE},
       {1, 6, 11, 4, 9, 2, 7, 3, 10, 5, 0, 7, 2, 9}},
      {"4-bit, width 1", 4, 1, {0x9D, 0xEE, 0xEE, 0xEE, 0x1D, 0xEE, 0xEE, 0xEE}, {1, 9}},
      {"4-bit, width 2", 4, 2, {0x9A, 0xEE, 0xEE, 0xEE, 0x12, 0xEE, 0xEE, 0xEE}, {1, 2, 9, 10}},
      {"4-bit, width 3",
       4,
       3,
       {0x9A, 0xBD, 0xEE, 0xEE, 0x12, 0x3D, 0xEE, 0xEE},
       {1, 2, 3, 9, 10, 11}},
      {"4-bit, width 5",
       4,
       5,
       {0x9A, 0xBC, 0xDD, 0xEE, 0x12, 0x34, 0x5D, 0xEE},
       {1, 2, 3, 4, 5, 9, 10, 11, 12, 13}},
      {"4-bit, width 7",
       4,
       7,
       {0x9A, 0xBC, 0xDE, 0xFD, 0x12, 0x34, 0x56, 0x7D},
       {1, 2, 3, 4, 5, 6, 7, 9, 10, 11, 12, 13, 14, 15}},
      {"1-bit, width 1", 1, 1, {0xFF, 0xEE, 0xEE, 0xEE, 0x7F, 0xEE, 0xEE, 0xEE}, {0, 1}},
      {"1-bit, width 2", 1, 2, {0xBF, 0xEE, 0xEE, 0xEE, 0x7F, 0xEE, 0xEE, 0xEE}, {0, 1, 1, 0}},
      {"1-bit, width 3",
       1,
       3,
       {0xBF, 0xEE, 0xEE, 0xEE, 0x5F, 0xEE, 0xEE, 0xEE},
       {0, 1, 0, 1, 0, 1}},
      {"1-bit, width 5",
       1,
       5,
       {0xAF, 0xEE, 0xEE, 0xEE, 0x57, 0xEE, 0xEE, 0xEE},
       {0, 1, 0, 1, 0, 1, 0, 1, 0, 1}},
      {"1-bit, width 7",
       1,
       7,
       {0xAB, 0xEE, 0xEE, 0xEE, 0x55, 0xEE, 0xEE, 0xEE},
       {0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // 24-bit pixels carry their colours themselves, so they get no palette.
    const std::vector<std::uint8_t> palette =
        c.bits <= 8 ? paletteOf(c.bits) : std::vector<std::uint8_t>{};
    // The positive height of 2 means that the bottom row is stored first. Compression 0 with a
    // 40-byte header and no masks is the plain form.
    const std::optional<DecodedImage> image =
        decoded(testsupport::bmp(BMPImage{c.width, 2, c.bits, 0, 40, {}, palette, c.stored}));
    // The failure is already recorded, so the next row can still run.
    if (!image)
      continue;
    EXPECT_EQ(image->width, c.width);
    EXPECT_EQ(image->height, 2);
    // 24-bit rows list RGB directly, while the others list indices that must first go through the
    // palette.
    EXPECT_EQ(rgbOf(*image), c.bits == 24 ? c.expected : coloursOf(c.expected, palette));
  }
}

// Each field is moved down by its mask and scaled to 8 bits, then multiplied by alpha where a mask
// names one. The expected values follow from the stored bytes, read as one little-endian number
// per pixel.
TEST(BitmapTests, ReadsBitfieldsAndDirectColour) {
  struct Case {
    const char *name;
    BMPImage image;
    // With alpha 0x80, 200, 100, 50 becomes 100, 50, 25, since 200 * 128 / 255 is 100.4.
    std::vector<int> rgb; // composited over black
  };
  // Masks are listed red, green, blue, alpha. Red at 0x00FF0000 is the third byte in the file, so
  // 32 64 C8 FF reads as blue 50, green 100, red 200, alpha 255.
  const std::vector<std::uint32_t> bgra = {0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000};
  // In the 10-bit row the bytes make 0x3FF800FF, so the fields are 1023, 512 and 255, and dropping
  // two bits gives 255, 128, 63. In the 5-6-5 row 0xFC01 holds 31, 32 and 1; 32 * 255 / 63 is
  // 129.5 and is cut to 129, where repeating the high bits would give 130. In the 5-5-5 row 0x411F
  // holds 16, 8 and 31, which scale to 131, 65 and 255. The height of -2 in the last row marks
  // rows stored from the top.
  const Case cases[] = {
      {"V5 header with an alpha mask, as ImageMagick writes 32 bits",
       {2, 1, 32, 3, 124, bgra, {}, {0x32, 0x64, 0xC8, 0xFF, 0x32, 0x64, 0xC8, 0x80}},
       {200, 100, 50, 100, 50, 25}},
      {"V4 header, masks in RGBA order",
       {1, 1, 32, 3, 108, {0x000000FF, 0x0000FF00, 0x00FF0000, 0xFF000000}, {}, {10, 20, 30, 255}},
       {10, 20, 30}},
      {"40-byte header with three masks after it, the fourth byte no alpha",
       {1, 1, 32, 3, 40, {0xFF0000, 0xFF00, 0xFF}, {}, {0x30, 0x20, 0x10, 0x77}},
       {16, 32, 48}},
      {"10-bit fields keep their high byte",
       {1, 1, 32, 3, 56, {0x3FF00000, 0x000FFC00, 0x000003FF, 0}, {}, {0xFF, 0x00, 0xF8, 0x3F}},
       {255, 128, 63}},
      {"5-6-5 bitfields scale as Pillow scales them",
       {1, 1, 16, 3, 40, {0xF800, 0x07E0, 0x001F}, {}, {0x01, 0xFC, 0xEE, 0xEE}},
       {255, 129, 8}},
      {"16 bits uncompressed are 5-5-5",
       {1, 1, 16, 0, 40, {}, {}, {0x1F, 0x41, 0xEE, 0xEE}},
       {131, 65, 255}},
      {"32 bits uncompressed ignore their fourth byte",
       {1, 1, 32, 0, 40, {}, {}, {3, 2, 1, 0}},
       {1, 2, 3}},
      {"rows stored top first",
       {1, -2, 24, 0, 40, {}, {}, {3, 2, 1, 0xEE, 6, 5, 4, 0xEE}},
       {1, 2, 3, 4, 5, 6}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // An empty result has already been recorded as a failure by the helper.
    if (const std::optional<DecodedImage> image = decoded(testsupport::bmp(c.image))) {
      EXPECT_EQ(rgbOf(*image), c.rgb);
    }
  }
}

// Encoded runs, literal runs (padded to 16 bits), ends of line, deltas and an early end of the
// bitmap; pixels those skip keep index 0.
TEST(BitmapTests, ReadsRunLengthEncoding) {
  // Sixteen entries serve the 8-bit rows as well, because no index in them goes above 7.
  const std::vector<std::uint8_t> palette = paletteOf(4);
  struct Case {
    const char *name;
    BMPImage image;
    std::vector<int> indices; // top row first
  };
  // A pair with a nonzero first byte is a run: 03 01 is three pixels of 1, and at 4 bits 05 12
  // alternates 1 2 1 2 1. After a zero, 00 ends the line, 01 ends the bitmap, 02 is a delta of
  // columns and rows, and 3 or more counts literal pixels. Three literal RLE8 bytes take a padding
  // byte, while RLE4's 34 50 is already two bytes. In the third row the delta 00 02 moves up two
  // rows from the bottom, so the pixels land in the top row.
  const Case cases[] = {
      {"RLE8 runs, a literal run, a delta and an early end",
       {4, 3, 8, 1, 40, {}, palette, {0x03, 0x01, 0x01, 0x02, 0x00, 0x00, // bottom row: 1 1 1 2
                                      0x00, 0x03, 0x02, 0x03, 0x01, 0x00,
                                      0x00, 0x00, // 2 3 1, then the line ends
                                      0x00, 0x02, 0x01, 0x00, 0x02, 0x03,
                                      0x00, 0x01}}, // one right, 3 3, end
       {0, 3, 3, 0, 2, 3, 1, 0, 1, 1, 1, 2}},
      {"RLE4 runs of two alternating indices and a literal run of three",
       {5,
        2,
        4,
        2,
        40,
        {},
        palette,
        {0x05, 0x12, 0x00, 0x00,                           // bottom row: 1 2 1 2 1
         0x00, 0x03, 0x34, 0x50, 0x02, 0x77, 0x00, 0x01}}, // 3 4 5, then 7 7
       {3, 4, 5, 7, 7, 1, 2, 1, 2, 1}},
      {"a delta down skips whole rows",
       {2, 3, 8, 1, 40, {}, palette, {0x00, 0x02, 0x00, 0x02, 0x02, 0x01, 0x00, 0x01}},
       {1, 1, 0, 0, 0, 0}},
      {"a run past the end of its row is cut there",
       {2, 1, 8, 1, 40, {}, palette, {0x05, 0x01, 0x00, 0x01}},
       {1, 1}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The pixels are compared as colours, so a skipped one must show entry 0 of the palette, which
    // is 0, 255, 100 and not black.
    if (const std::optional<DecodedImage> image = decoded(testsupport::bmp(c.image))) {
      EXPECT_EQ(rgbOf(*image), coloursOf(c.indices, palette));
    }
  }
}

// Bitmaps as ffmpeg writes them (odd widths, so every row is padded), one ffmpeg run for all.
std::vector<std::pair<std::string, Bytes>> ffmpegBitmaps() {
  // Each name serves twice: as ffmpeg's pixel format and as the name of the output file.
  const char *formats[] = {"bgr24", "bgra", "rgb565", "rgb555", "pal8", "monob"};
  std::vector<std::pair<std::string, Bytes>> files;
  // An empty list tells the caller that there is nothing from ffmpeg to compare, which is not a
  // failure.
  if (::access("/usr/bin/ffmpeg", X_OK) != 0)
    return files;
  // mkdtemp writes the real name over the X's, so this must be a writable array and not a pointer
  // to a literal.
  char folder[] = "/tmp/vkl-bmp-XXXXXX";
  if (!mkdtemp(folder))
    return files;
  // One input feeds all the outputs. ffmpeg applies options to the output file that follows them,
  // so the frame count and pixel format are repeated for each file. At width 13 a 24-bit row is 39
  // bytes and is padded to 40.
  std::string command = "/usr/bin/ffmpeg -loglevel error -y -f lavfi -i testsrc=size=13x7";
  for (const char *format : formats)
    command +=
        std::string(" -frames:v 1 -pix_fmt ") + format + " " + folder + "/" + format + ".bmp";
  // A failed run does not return early, because the loop below must still delete whatever was
  // written.
  const bool made = std::system(command.c_str()) == 0;
  for (const char *format : formats) {
    const std::string path = std::string(folder) + "/" + format + ".bmp";
    std::ifstream in(path, std::ios::binary);
    // After a failed run no file is used, even one that can be opened, as it may be incomplete.
    if (made && in)
      files.emplace_back(
          std::string("ffmpeg ") + format,
          Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
    // Done for each name whether it was read or not, since rmdir only removes an empty folder.
    std::remove(path.c_str());
  }
  ::rmdir(folder);
  return files;
}

// Those and hand-made kinds against Pillow's reading. Pillow 9.4 misreads a delta (it takes
// four bytes for it) and an RLE4 literal run of odd length, so the run lengths here have none.
TEST(BitmapTests, MatchPillow) {
  std::vector<std::pair<std::string, Bytes>> files = ffmpegBitmaps();
  if (files.empty())
    std::cerr << "ffmpeg is not installed: only hand-made bitmaps are compared with Pillow\n";
  const std::vector<std::uint8_t> palette = paletteOf(4);
  // The fields not named here keep their defaults; masks and pixels are the same as in the V5 row
  // of the bitfield test, so both tests check one bitmap.
  BMPImage withAlpha{2, 1, 32, 3, 124};
  withAlpha.masks = {0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000};
  withAlpha.pixels = {0x32, 0x64, 0xC8, 0xFF, 0x32, 0x64, 0xC8, 0x80};
  // Like the RLE8 row of the run-length test, but with a full top row in place of the delta.
  BMPImage rle8{4, 3, 8, 1, 40};
  rle8.palette = palette;
  rle8.pixels = {0x03, 0x01, 0x01, 0x02, 0x00, 0x00,             // 1 1 1 2
                 0x00, 0x03, 0x02, 0x03, 0x01, 0x00, 0x00, 0x00, // 2 3 1, end of line
                 0x04, 0x03, 0x00, 0x01};                        // 3 3 3 3, end
  // The literal run has four pixels to keep its length even, and a run of one then fills the row
  // of five.
  BMPImage rle4{5, 2, 4, 2, 40};
  rle4.palette = palette;
  rle4.pixels = {0x05, 0x12, 0x00, 0x00,                          // 1 2 1 2 1
                 0x00, 0x04, 0x34, 0x56, 0x01, 0x77, 0x00, 0x01}; // 3 4 5 6, then 7, end
  files.emplace_back("V5 with alpha", testsupport::bmp(withAlpha));
  files.emplace_back("RLE8", testsupport::bmp(rle8));
  files.emplace_back("RLE4", testsupport::bmp(rle4));
  // Pillow gets the whole list in one call, and its results are matched to the files by position,
  // so both lists must keep the same order.
  std::vector<Bytes> bytes;
  for (const auto &file : files)
    bytes.push_back(file.second);
  const auto pillow = testsupport::pillowDecode(bytes);
  // The skip leaves the test at once, so without Pillow none of these files is decoded here, not
  // even the ones from ffmpeg.
  if (!pillow)
    GTEST_SKIP() << "python3-pil is not installed: bitmaps are not compared with Pillow";
  for (std::size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(files[i].first);
    // Calls decode directly, so a refusal ends the whole test instead of moving on to the next
    // file.
    const DecodedImage image = decode(files[i].second);
    // The sizes are checked first, which keeps a wrong size from showing up only as two long
    // unequal byte lists.
    ASSERT_EQ(image.width, (*pillow)[i].width);
    ASSERT_EQ(image.height, (*pillow)[i].height);
    // All four bytes of each pixel must agree exactly, with no tolerance for rounding.
    EXPECT_EQ(image.rgba, (*pillow)[i].rgba);
  }
}

// Each file breaks one rule, and the error text must name that rule, so a file refused for some
// other reason fails the test.
TEST(BitmapTests, RefusesWhatItCannotRead) {
  // A sound 2 x 2 bitmap whose rows of two indices are padded to four bytes. The first cases
  // change a single thing in it.
  const Bytes good =
      testsupport::bmp(BMPImage{2, 2, 8, 0, 40, {}, paletteOf(8), {1, 2, 0, 0, 3, 4, 0, 0}});
  Bytes coreHeader = good;
  // The info header starts after the 14-byte file header with its own size, so this turns 40 into
  // 12.
  coreHeader[14] = 12;
  Bytes jpegInside = good;
  // Byte 30 is the low byte of the compression field; 4 means that a JPEG is stored inside.
  jpegInside[30] = 4;
  struct Case {
    const char *name;
    Bytes file;
    // A part of the error text, so the rest of the wording can change freely.
    const char *detail;
  };
  // The gapped red mask 0xFF00FF has two separate runs of bits. Dropping four bytes removes
  // exactly one padded row. Three palette bytes are a single entry, so only index 0 exists and
  // both 5 and 7 lie past it. The run-length data fills the bottom row and ends the line, but
  // stops without the 00 01 that would allow the top row to stay empty.
  const Case cases[] = {
      {"an OS/2 core header", coreHeader, "unsupported header"},
      {"JPEG inside", jpegInside, "not supported"},
      {"24-bit bitfields",
       testsupport::bmp(BMPImage{1, 1, 24, 3, 40, {0xFF0000, 0xFF00, 0xFF}, {}, {1, 2, 3, 0}}),
       "unsupported bit depth"},
      {"a mask with a gap",
       testsupport::bmp(BMPImage{1, 1, 32, 3, 40, {0xFF00FF, 0xFF00, 0xFF}, {}, {1, 2, 3, 0}}),
       "runs of bits"},
      {"rows missing", Bytes(good.begin(), good.end() - 4), "truncated pixels"},
      {"an index past the palette",
       testsupport::bmp(BMPImage{1, 1, 8, 0, 40, {}, {1, 2, 3}, {5, 0, 0, 0}}), "palette index"},
      {"run lengths ending before the bitmap does",
       testsupport::bmp(BMPImage{2, 2, 8, 1, 40, {}, paletteOf(8), {0x02, 0x01, 0x00, 0x00}}),
       "truncated pixels"},
      {"a run of an index past the palette",
       testsupport::bmp(BMPImage{2, 1, 8, 1, 40, {}, {1, 2, 3}, {0x02, 0x07, 0x00, 0x01}}),
       "palette index"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    try {
      // Getting past this call is itself the failure, whatever the pixels are.
      decode(c.file);
      ADD_FAILURE() << "decoded";
    } catch (const ImageCodecError &error) {
      EXPECT_NE(std::string(error.what()).find(c.detail), std::string::npos) << error.what();
    }
  }
}

} // namespace
} // namespace vkl::image::bitmap
