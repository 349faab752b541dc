// Rows of odd widths, several of them, in every PNG sample layout and in GIF frames placed on
// their screen: a row read from the wrong offset shows in the pixels.
#include "ImageCodec/ImageCodec.hpp"
#include "ImageFixtures/ImageFixtures.hpp"

#include <gtest/gtest.h>
#include <png.h>

#include <optional>

namespace vkl::image::rowstride {
namespace {

using testsupport::Bytes;

constexpr int kHeight = 3;

// A sample of `depth` bits for channel k of pixel (x, y), different from its neighbours'.
unsigned sampleAt(int x, int y, int k, int depth) {
  // The step of 7919 between neighbours exceeds 256, so the high byte, the part `eight` keeps,
  // changes too: pixel 0 holds 0 and pixel 1 holds 0x1EEF.
  if (depth == 16)
    return static_cast<unsigned>((x * 7919 + y * 10477 + k * 31337) % 65536);
  return static_cast<unsigned>((x * 7 + y * 13 + k * 5 + 1) % (1 << depth));
}

// PNG rows as stored: samples packed from the high bits for depths below 8, 16-bit ones
// big-endian, each row starting on a byte.
Bytes pngRows(int width, int channels, int depth) {
  Bytes out;
  for (int y = 0; y < kHeight; ++y) {
    // Restarted for each row, so a new row opens a new byte even when the last one had bits to
    // spare.
    int bits = 0;
    for (int x = 0; x < width; ++x)
      for (int k = 0; k < channels; ++k) {
        const unsigned v = sampleAt(x, y, k, depth);
        if (depth == 16) {
          out.insert(out.end(), {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)});
        } else if (depth == 8) {
          out.push_back(static_cast<std::uint8_t>(v));
        } else {
          if (bits % 8 == 0)
            out.push_back(0);
          // The first sample lands in the highest bits. At depth 2 and width 5 the first row is 1
          // 0 3 2 1: the first four make 0x4E, and the fifth opens a second byte, 0x40.
          out.back() |= static_cast<std::uint8_t>(v << (8 - depth - bits % 8));
          bits += depth;
        }
      }
  }
  return out;
}

// A sample scaled to 8 bits: a low depth stretched over 0 … 255, 16 bits by their high byte.
int eight(unsigned v, int depth) {
  if (depth == 16)
    return static_cast<int>(v >> 8);
  // The largest sample becomes 255, and the division is exact for depths 1, 2 and 4, whose maxima
  // 1, 3 and 15 divide 255: a 2-bit 2 gives 170. An 8-bit sample stays as it is.
  return static_cast<int>(v * 255 / ((1u << depth) - 1));
}

// Adding 127 rounds to nearest: colour 100 at alpha 50 gives 5127 / 255 = 20, where plain division
// would give 19.
int overBlack(int colour, int alpha) { return (colour * alpha + 127) / 255; }

std::vector<std::uint8_t> paletteOf(int entries) {
  std::vector<std::uint8_t> out;
  // The casts wrap past 255, so red repeats every 16 entries, but green steps by 9, which is odd,
  // and so differs across all 256: entries 0 and 16 both have red 0, with green 200 and 56.
  for (int i = 0; i < entries; ++i)
    out.insert(out.end(),
               {static_cast<std::uint8_t>(i * 16), static_cast<std::uint8_t>(200 - i * 9),
                static_cast<std::uint8_t>(i * 5 + 3)});
  return out;
}

struct Layout {
  const char *name;
  int colour;
  int depth;
};

const Layout kLayouts[] = {
    {"grey 1-bit", PNG_COLOR_TYPE_GRAY, 1},
    {"grey 2-bit", PNG_COLOR_TYPE_GRAY, 2},
    {"grey 4-bit", PNG_COLOR_TYPE_GRAY, 4},
    {"grey 8-bit", PNG_COLOR_TYPE_GRAY, 8},
    {"grey 16-bit", PNG_COLOR_TYPE_GRAY, 16},
    {"palette 1-bit", PNG_COLOR_TYPE_PALETTE, 1},
    {"palette 2-bit", PNG_COLOR_TYPE_PALETTE, 2},
    {"palette 4-bit", PNG_COLOR_TYPE_PALETTE, 4},
    {"palette 8-bit", PNG_COLOR_TYPE_PALETTE, 8},
    {"grey and alpha", PNG_COLOR_TYPE_GRAY_ALPHA, 8},
    {"grey and alpha 16-bit", PNG_COLOR_TYPE_GRAY_ALPHA, 16},
    {"RGB", PNG_COLOR_TYPE_RGB, 8},
    {"RGB 16-bit", PNG_COLOR_TYPE_RGB, 16},
    {"RGBA", PNG_COLOR_TYPE_RGBA, 8},
};

// Grey and palette files both store one sample a pixel, a level or an index.
int channelsOf(int colour) {
  return colour == PNG_COLOR_TYPE_GRAY_ALPHA ? 2
         : colour == PNG_COLOR_TYPE_RGB      ? 3
         : colour == PNG_COLOR_TYPE_RGBA     ? 4
                                             : 1;
}

// What each pixel must come out as: RGB over black, or the grey byte when kept grey.
std::vector<int> expectedPixels(const Layout &layout, int width, bool grey) {
  // An entry's colour does not depend on the palette's length, so the full 256 entries serve here
  // even when the file holds just the first 2, 4 or 16.
  const std::vector<std::uint8_t> palette = paletteOf(256);
  std::vector<int> out;
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < width; ++x) {
      // Works from pixel coordinates, not from the bytes of `pngRows`, so the expectation holds no
      // row offsets of its own.
      const auto at = [&](int k) { return sampleAt(x, y, k, layout.depth); };
      int rgb[3];
      switch (layout.colour) {
      case PNG_COLOR_TYPE_PALETTE:
        for (int k = 0; k < 3; ++k)
          rgb[k] = palette[at(0) * 3 + k];
        break;
      case PNG_COLOR_TYPE_GRAY:
        rgb[0] = rgb[1] = rgb[2] = eight(at(0), layout.depth);
        break;
      case PNG_COLOR_TYPE_GRAY_ALPHA:
        rgb[0] = rgb[1] = rgb[2] =
            overBlack(eight(at(0), layout.depth), eight(at(1), layout.depth));
        break;
      default:
        for (int k = 0; k < 3; ++k)
          rgb[k] = eight(at(k), layout.depth);
        // Done after the scaling to 8 bits, on colour and alpha alike, as in the grey and alpha
        // case.
        if (layout.colour == PNG_COLOR_TYPE_RGBA)
          for (int &c : rgb)
            c = overBlack(c, eight(at(3), layout.depth));
      }
      if (grey)
        out.push_back(rgb[0]);
      else
        out.insert(out.end(), rgb, rgb + 3);
    }
  return out;
}

std::vector<int> pixelsOf(const DecodedImage &image) {
  std::vector<int> out;
  // Steps by the image's own channel count and drops alpha, so a kept-grey image yields one value
  // a pixel and the others three, the same shapes `expectedPixels` builds.
  for (std::size_t i = 0; i < image.rgba.size(); i += static_cast<std::size_t>(image.channels))
    for (int k = 0; k < std::min(image.channels, 3); ++k)
      out.push_back(image.rgba[i + static_cast<std::size_t>(k)]);
  return out;
}

TEST(RowStrideTests, PNGRowsOfEveryLayoutAtOddWidths) {
  // At these widths a 1-bit row always leaves part of its byte unused, and a 2-bit row of 5 or 7
  // spills into a second byte.
  for (const Layout &layout : kLayouts)
    for (int width : {1, 3, 5, 7})
      for (bool interlaced : {false, true})
        for (bool keepGrey : {false, true}) {
          const bool greyFile =
              layout.colour == PNG_COLOR_TYPE_GRAY || layout.colour == PNG_COLOR_TYPE_GRAY_ALPHA;
          // `expectedPixels` can stand for a grey result just where the three colours are equal,
          // so colour files are tried without `keepGrey`.
          if (keepGrey && !greyFile)
            continue;
          SCOPED_TRACE(testing::Message()
                       << layout.name << ", width " << width << (interlaced ? ", interlaced" : "")
                       << (keepGrey ? ", kept grey" : ""));
          testsupport::PNGImage image{width, kHeight, layout.colour, layout.depth,
                                      pngRows(width, channelsOf(layout.colour), layout.depth)};
          // One entry for each value `sampleAt` can return at this depth, so no pixel's index
          // falls outside the palette.
          if (layout.colour == PNG_COLOR_TYPE_PALETTE)
            image.palette = paletteOf(1 << layout.depth);
          // The samples and the expected pixels are the same either way; interlacing may change
          // just how the file stores them.
          image.interlaced = interlaced;
          const DecodedImage decoded = decode(testsupport::png(image), {.keepGrey = keepGrey});
          EXPECT_EQ(decoded.width, width);
          EXPECT_EQ(decoded.height, kHeight);
          EXPECT_EQ(decoded.channels, keepGrey ? 1 : 4);
          EXPECT_EQ(pixelsOf(decoded), expectedPixels(layout, width, keepGrey));
        }
}

// A frame smaller than its screen, off its corner: the screen around it is black, and so is a
// transparent index.
TEST(RowStrideTests, GIFFramesLandInTheirPlaceOnTheScreen) {
  const std::vector<std::uint8_t> palette = paletteOf(8);
  struct Case {
    const char *name;
    testsupport::GIFImage image;
  };
  const auto indices = [](int width, int height) {
    Bytes out;
    // Stepping by 3 modulo 8 visits all eight colours before repeating. A frame 5 wide starts 1 4
    // 7 2 5, then 0 3 6 1 4, so a shifted row shows.
    for (int i = 0; i < width * height; ++i)
      out.push_back(static_cast<std::uint8_t>((i * 3 + 1) % 8));
    return out;
  };
  // The first case makes index 4 transparent, which its frame's second pixel has, so black is
  // expected inside the frame at (3, 1) too.
  const Case cases[] = {
      {"5 x 4 at (2, 1) on 9 x 7", {9, 7, 2, 1, 5, 4, false, indices(5, 4), palette, 4}},
      {"interlaced 5 x 11 at (3, 2) on 9 x 14",
       {9, 14, 3, 2, 5, 11, true, indices(5, 11), palette}},
      {"7 x 3 filling its screen", {7, 3, 0, 0, 7, 3, false, indices(7, 3), palette}},
      {"1 x 1 in the far corner of 3 x 2", {3, 2, 2, 1, 1, 1, false, indices(1, 1), palette}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const testsupport::GIFImage &g = c.image;
    std::vector<int> expected;
    for (int y = 0; y < g.screenHeight; ++y)
      for (int x = 0; x < g.screenWidth; ++x) {
        const bool inside =
            x >= g.left && x < g.left + g.width && y >= g.top && y < g.top + g.height;
        // Screen position turned into frame position: in the first case (4, 2) is entry (2 - 1) ×
        // 5 + 4 - 2 = 7, colour 6. Outside the frame -1 stands for no index, and the test for it
        // below comes before the palette is read.
        const int index =
            inside ? g.indices[static_cast<std::size_t>((y - g.top) * g.width + x - g.left)] : -1;
        for (int k = 0; k < 3; ++k)
          expected.push_back(index < 0 || index == g.transparentIndex ? 0 : palette[index * 3 + k]);
      }
    const DecodedImage decoded = decode(testsupport::gif(g));
    EXPECT_EQ(decoded.width, g.screenWidth);
    EXPECT_EQ(decoded.height, g.screenHeight);
    EXPECT_EQ(pixelsOf(decoded), expected);
  }
}

} // namespace
} // namespace vkl::image::rowstride
