/*
 * Checks caption layout and drawing by comparing a renderer's line placements and bitmap pixels
 * with figures worked out by hand. Each test pairs a font with a style, usually through the
 * fixture, then calls `layout` for line positions and `image` for the bitmap and its place in the
 * picture. Most of the arithmetic rests on a synthetic font whose "A" is a plain square, so its
 * edges can be computed and single pixels sampled. Line tops count down from the top of the
 * picture, while an image's rect counts up from the bottom, so the tests convert between the two
 * before they index rows.
 */
#include "VelkorClipping/CaptionRenderer.hpp"

#include "VelkorCLI/RunError.hpp"

#include "FontconfigSandbox.hpp"
#include "SfntBuilder.hpp"
#include "TemporaryTree.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace vkl {
namespace {

namespace fs = std::filesystem;
using namespace testsupport;

constexpr int kPictureWidth = 1080;
constexpr int kPictureHeight = 1920;

// The test square font on a 1080 × 1920 picture, whose default line height is 76 pixels, so
// one font unit is 0.076 pixels and the baseline lies 60.8 pixels below a line's top.
class CaptionRendererTests : public testing::Test {
protected:
  // The font is written to disk and read back, because a renderer opens the font file by its path
  // and does not live on the metrics in `CaptionFont` alone.
  void SetUp() override { font = CaptionFont::read(tree.write("square.ttf", squareFont()), 0); }

  // The frame and the renderer must get the same style: the frame takes its line height from it,
  // and the margins and strokes checked below scale with that height.
  CaptionRenderer renderer(CaptionStyle style) const {
    return CaptionRenderer(font, CaptionFrame(kPictureWidth, kPictureHeight, style), style);
  }
  static CaptionStyle styled(CaptionStyle::Look look, CaptionStyle::RGBA color = {}) {
    CaptionStyle style;
    style.look = look;
    style.color = color;
    return style;
  }
  // Pixels per font unit at the default line height only. The canvas size test changes the height
  // and so computes its own `unit`.
  static double unit() { return 76.0 / 1000; }

  // Holds the font file, which must still exist whenever a test builds a renderer from `font`.
  TemporaryTree tree;
  CaptionFont font;
};

// The square of the only "A" of a line, in bitmap pixels (left, top, right, bottom; rows down).
struct PixelBox {
  double left, top, right, bottom;
};
// Finds the square by moving the line's picture coordinates into the bitmap. The rect's y is the
// canvas's bottom edge measured upwards, so its top row is picture - y - height. With the outline
// look the canvas starts 7 pixels above the line, which puts the baseline at 7 + 60.8 = 67.8. Font
// heights grow upwards, hence the subtraction from the baseline. The constant 60.8 ties this
// helper to the 76 pixel line height, whatever `unit` is passed.
PixelBox squareBox(const CaptionRenderer::LinePlacement &line, const CaptionRenderer::Image &image,
                   double unit, int picture) {
  const double x0 = image.rect.x;
  const double y0 = picture - image.rect.y - image.rect.height;
  const double baseline = line.top + 60.8 - y0;
  return {line.x - x0 + kSquare.left * unit, baseline - kSquare.top * unit,
          line.x - x0 + kSquare.right * unit, baseline - kSquare.bottom * unit};
}

// The margin `u` is t + 1 for outline and box, and t + 2 × blur for shadow: 3 + 24 = 27 at 76
// pixels. The height is the line plus two margins, the drop if there is a shadow, and one spare
// pixel: 76 + 54 + 2 + 1 = 133.
TEST_F(CaptionRendererTests, SizesTheCanvasByLook) {
  struct Case {
    const char *name;
    CaptionStyle::Look look;
    double lineHeight;
    double u;
    int height;
  };
  const Case cases[] = {
      {"shadow at 76: t 3, blur 12, drop 2, margin 27", CaptionStyle::Look::shadow, 76, 27, 133},
      {"outline at 76: t 6 (5.7 rounded), margin 7", CaptionStyle::Look::outline, 76, 7, 91},
      {"box at 76: t 15, margin 16", CaptionStyle::Look::box, 76, 16, 109},
      {"shadow at 50: t 2, blur 8, drop 2 (1.5 rounded up)", CaptionStyle::Look::shadow, 50, 18,
       50 + 36 + 2 + 1},
      {"outline at 20: t 2 (1.5 rounded up)", CaptionStyle::Look::outline, 20, 3, 27},
      {"box at 10: t 2", CaptionStyle::Look::box, 10, 3, 17},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    CaptionStyle style = styled(c.look);
    // Size is a fraction of the picture height, so 50 pixels is 50 / 1920. The rows at 76 leave it
    // alone and so also check the default size.
    if (c.lineHeight != 76)
      style.size = c.lineHeight / kPictureHeight;
    const CaptionRenderer r = renderer(style);
    ASSERT_EQ(r.frame().lineHeight, c.lineHeight);
    EXPECT_DOUBLE_EQ(r.pointSize(), c.lineHeight);
    const double unit = c.lineHeight / 1000;
    const auto lines = r.layout("AA");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NEAR(lines[0].width, 2 * kSquare.advance * unit, 1e-9);
    EXPECT_NEAR(lines[0].x, (kPictureWidth - lines[0].width) / 2, 1e-9);
    EXPECT_EQ(lines[0].top, std::round(lines[0].top)) << "a whole-pixel line top";
    const auto image = r.image("AA");
    ASSERT_TRUE(image);
    EXPECT_EQ(image->bitmap.height, c.height);
    // The left edge is rounded down to a whole pixel, which can shift the canvas by almost one
    // pixel. The extra column keeps the right margin inside it.
    EXPECT_EQ(image->bitmap.width, std::ceil(lines[0].width + 2 * c.u) + 1);
    EXPECT_EQ(image->bitmap.pixels.size(), size_t(image->bitmap.width) * c.height * 4);
    // The canvas's top row counted from the top of the picture; the rect expected below turns it
    // into a distance from the bottom.
    const double y0 = std::floor(lines[0].top - c.u);
    EXPECT_EQ(image->rect,
              (CaptionRect{std::floor(lines[0].x - c.u), kPictureHeight - (y0 + c.height),
                           double(image->bitmap.width), double(c.height)}));
  }
}

// Index 7 lies past the end of a file with two faces and must select the last one, the square.
// Falling back to the first face would fail both the width and the pixel checks.
TEST_F(CaptionRendererTests, DrawsTheClampedFaceOfACollection) {
  const fs::path file =
      tree.write("two.ttc", collection({simpleFace("Outline-less"), squareFace()}));
  // Copies the square font's metrics and swaps only the file and the index, so the size stays the
  // same and any difference comes from the face that is opened.
  CaptionFont inCollection = font;
  inCollection.file = file;
  inCollection.index = 7;
  const CaptionStyle style = styled(CaptionStyle::Look::outline, {1, 1, 1, 1});
  const CaptionRenderer r(inCollection, CaptionFrame(kPictureWidth, kPictureHeight, style), style);
  const auto image = r.image("A");
  ASSERT_TRUE(image);
  EXPECT_NEAR(r.layout("A")[0].width, kSquare.advance * unit(), 1e-9);
  const PixelBox box = squareBox(r.layout("A")[0], *image, unit(), kPictureHeight);
  const uint8_t *centre = image->bitmap.at(static_cast<int>((box.left + box.right) / 2),
                                           static_cast<int>((box.top + box.bottom) / 2));
  EXPECT_EQ(centre[0], 255);
  EXPECT_EQ(centre[3], 255);
}

TEST_F(CaptionRendererTests, PlacesLinesByPitchAndAlignment) {
  CaptionStyle box = styled(CaptionStyle::Look::box);
  const auto boxed = renderer(box).layout("A\nAAA");
  ASSERT_EQ(boxed.size(), 2u);
  // Boxes reach 15 pixels above and below their line, so the pitch is 76 + 2 × 15 = 106.
  EXPECT_EQ(boxed[1].top - boxed[0].top, 106);
  EXPECT_EQ(renderer(box).image("A\nAAA")->bitmap.height, 106 + 76 + 2 * 16 + 1);

  CaptionStyle left = styled(CaptionStyle::Look::outline);
  left.align = CaptionStyle::Align::left;
  const CaptionRenderer leftRenderer = renderer(left);
  const auto lefts = leftRenderer.layout("A\nAAA");
  ASSERT_EQ(lefts.size(), 2u);
  // An outline adds nothing to the pitch; lines follow each other at the plain line height.
  EXPECT_EQ(lefts[1].top - lefts[0].top, 76);
  for (const auto &line : lefts)
    EXPECT_EQ(line.x, leftRenderer.frame().marginX);

  CaptionStyle right = left;
  right.align = CaptionStyle::Align::right;
  const CaptionRenderer rightRenderer = renderer(right);
  const auto rights = rightRenderer.layout("A\nAAA");
  // With equal widths, lines sharing a left edge would also pass the right edge check below.
  EXPECT_NE(rights[0].width, rights[1].width);
  for (const auto &line : rights)
    EXPECT_NEAR(line.x + line.width, kPictureWidth - rightRenderer.frame().marginX, 1e-9);
}

// The block grows upwards: a trailing newline adds an empty second line and lifts the first by 76
// pixels instead of pushing text down.
TEST_F(CaptionRendererTests, AnEmptyLastLineTakesRoomAndDrawsNothing) {
  const CaptionRenderer r = renderer(styled(CaptionStyle::Look::outline));
  const auto one = r.layout("A");
  const auto two = r.layout("A\n");
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[1].width, 0);
  EXPECT_EQ(two[0].top, one[0].top - 76) << "the block is one line taller";
  const auto image = r.image("A\n");
  ASSERT_TRUE(image);
  EXPECT_EQ(image->bitmap.height, 76 + 76 + 14 + 1);
  // The square ends on the first line's baseline; below its stroke nothing is drawn.
  const int firstRow =
      static_cast<int>(std::ceil(two[0].top + 60.8 + 6 + 1 - std::floor(two[0].top - 7)));
  // Line tops are whole pixels, so the first row checked is ceil(7 + 60.8 + 6 + 1) = 75 of 167:
  // past the baseline, the stroke and one pixel of smoothing.
  for (int y = firstRow; y < image->bitmap.height; ++y)
    for (int x = 0; x < image->bitmap.width; ++x)
      ASSERT_EQ(image->bitmap.at(x, y)[3], 0) << x << "," << y;
}

// A line that is too wide is neither wrapped nor cut. It stays centred, so its x turns negative
// and the image's rect sticks out on both sides of the picture.
TEST_F(CaptionRendererTests, ALineWiderThanThePictureStartsLeftOfIt) {
  const CaptionRenderer r = renderer(styled(CaptionStyle::Look::shadow));
  const std::string wide(30, 'A');
  const auto lines = r.layout(wide);
  EXPECT_NEAR(lines[0].x, (kPictureWidth - 30 * kSquare.advance * unit()) / 2, 1e-9);
  EXPECT_LT(lines[0].x, 0);
  const auto image = r.image(wide);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->rect.x, std::floor(lines[0].x - 27));
  EXPECT_GT(image->rect.x + image->rect.width, kPictureWidth);
}

TEST_F(CaptionRendererTests, GivesNoImageForACanvasTooLargeForThePicture) {
  CaptionStyle style = styled(CaptionStyle::Look::shadow);
  // The size limit follows the picture, so a small frame reaches it with a short string. The four
  // letters come first to show that the frame itself is usable.
  const CaptionFrame small(100, 100, style);
  const CaptionRenderer r(font, small, style);
  EXPECT_TRUE(r.image("AAAA"));
  // 2000 squares of 7 pixels line height: about 8400 × 40 pixels, over 4 × 100 × 100.
  EXPECT_FALSE(r.image(std::string(2000, 'A')));
  // A picture without area gives no image, even for a single letter.
  const CaptionFrame empty(0, 0, style);
  EXPECT_FALSE(CaptionRenderer(font, empty, style).image("A"));
}

TEST_F(CaptionRendererTests, RefusesAFileFreeTypeCannotOpen) {
  // Keeps the valid metrics and replaces only the file, so the error must come from opening it in
  // the renderer's constructor, before anything is laid out or drawn.
  CaptionFont broken = font;
  broken.file = tree.write("broken.ttf", std::string(200, 'x'));
  const CaptionStyle style;
  try {
    CaptionRenderer(broken, CaptionFrame(kPictureWidth, kPictureHeight, style), style);
    FAIL() << "no error";
  } catch (const RunError &error) {
    EXPECT_EQ(std::string(error.what()), "could not load the font " + broken.file.string() + ".");
  }
}

// The fill must reach within a pixel of the square's edges in its pure colour, so the stroke may
// not show over it. Pixels in the smoothed bands count as neither fill nor stroke unless they are
// solid black. Green 0.5 becomes 127.5, stored as 128.
TEST_F(CaptionRendererTests, FillsTheGlyphInTheStyleColourInsideItsOutline) {
  const CaptionRenderer r = renderer(styled(CaptionStyle::Look::outline, {1, 0.5, 0, 1}));
  const auto image = r.image("A");
  ASSERT_TRUE(image);
  const PixelBox box = squareBox(r.layout("A")[0], *image, unit(), kPictureHeight);
  int filled = 0, stroked = 0;
  for (int y = 0; y < image->bitmap.height; ++y)
    for (int x = 0; x < image->bitmap.width; ++x) {
      const uint8_t *px = image->bitmap.at(x, y);
      const double cx = x + 0.5, cy = y + 0.5;
      const bool inside =
          cx > box.left + 1 && cx < box.right - 1 && cy > box.top + 1 && cy < box.bottom - 1;
      // Farther than the stroke's half-width and a pixel of smoothing from the square.
      const bool outside =
          cx < box.left - 7 || cx > box.right + 7 || cy < box.top - 7 || cy > box.bottom + 7;
      if (inside) {
        ASSERT_EQ((std::array<int, 4>{px[0], px[1], px[2], px[3]}),
                  (std::array<int, 4>{255, 128, 0, 255}))
            << x << "," << y;
        ++filled;
      } else if (outside) {
        ASSERT_EQ(px[3], 0) << x << "," << y;
      } else if (px[3] == 255 && px[0] == 0) {
        ++stroked;
      }
    }
  EXPECT_GT(filled, 20 * 45);
  // The black ring of width t = 6 around the square.
  EXPECT_GT(stroked, 4 * 5 * 28);
}

// Shows that the bitmap holds colour premultiplied by alpha: red is 1 × 0.8 × 255 = 204. Straight
// alpha would store 0.8 / 0.94 of 255, about 217.
TEST_F(CaptionRendererTests, BlendsTheFillColourWithItsAlpha) {
  const CaptionRenderer r = renderer(styled(CaptionStyle::Look::box, {1, 0.5, 0, 0.8}));
  const auto image = r.image("A");
  ASSERT_TRUE(image);
  const PixelBox box = squareBox(r.layout("A")[0], *image, unit(), kPictureHeight);
  const uint8_t *px = image->bitmap.at(static_cast<int>((box.left + box.right) / 2),
                                       static_cast<int>((box.top + box.bottom) / 2));
  // 0.8 of the colour over the box's black at 0.7: alpha 0.8 + 0.7 × 0.2 = 0.94.
  EXPECT_EQ(px[0], 204);
  EXPECT_EQ(px[1], 102);
  EXPECT_EQ(px[2], 0);
  EXPECT_NEAR(px[3], 0.94 * 255, 1);
}

// The boxes must form one even area. A gap where they meet would read 0, and blending both over
// the same row would give 0.7 + 0.7 × 0.3 = 0.91, about 232 instead of 178.
TEST_F(CaptionRendererTests, FillsTouchingBoxesAsOneAtSevenTenths) {
  const CaptionRenderer r = renderer(styled(CaptionStyle::Look::box));
  const auto lines = r.layout("A\nA");
  const auto image = r.image("A\nA");
  ASSERT_TRUE(image);
  const double x0 = image->rect.x;
  const double y0 = kPictureHeight - image->rect.y - image->rect.height;
  // A column inside both boxes, left of the squares, through both boxes and where they meet.
  const int column = static_cast<int>(lines[0].x - 15 - x0) + 3;
  // The canvas starts 16 pixels above the first line and the box 15 above it, so `first` is 1 and
  // `last` is 1 + 2 × 106 = 213. Rows 0, 213 and 214 of the 215 stay clear.
  const int first = static_cast<int>(lines[0].top - 15 - y0);
  const int last = static_cast<int>(lines[1].top + 76 + 15 - y0);
  EXPECT_EQ(lines[0].top + 76 + 15, lines[1].top - 15) << "the boxes meet";
  for (int y = 0; y < image->bitmap.height; ++y) {
    SCOPED_TRACE(y);
    const uint8_t *px = image->bitmap.at(column, y);
    if (y >= first && y < last) {
      EXPECT_NEAR(px[3], 0.7 * 255, 1);
      EXPECT_EQ(px[0], 0);
    } else {
      EXPECT_EQ(px[3], 0);
    }
  }
  EXPECT_EQ(image->bitmap.at(0, image->bitmap.height / 2)[3], 0) << "left of the boxes";
}

TEST_F(CaptionRendererTests, CastsTheShadowDropPixelsBelowTheFill) {
  // White text: its red channel is the fill's coverage alone. No alpha: only the shadow shows.
  const auto lit = renderer(styled(CaptionStyle::Look::shadow, {1, 1, 1, 1})).image("A");
  const auto dark = renderer(styled(CaptionStyle::Look::shadow, {1, 1, 1, 0})).image("A");
  ASSERT_TRUE(lit && dark);
  // The centres below are in bitmap pixels, so they can be compared only if both canvases have the
  // same origin.
  ASSERT_EQ(lit->rect, dark->rect);
  // Gives the centre of mass of one channel (column, row), its sum and its peak. A channel that is
  // all zero makes the two means NaN, which is why the sums are asserted before the means are
  // used.
  const auto centre = [](const CaptionBitmap &b, int channel) {
    double sum = 0, sx = 0, sy = 0, most = 0;
    for (int y = 0; y < b.height; ++y)
      for (int x = 0; x < b.width; ++x) {
        const double v = b.at(x, y)[channel];
        sum += v;
        sx += v * x;
        sy += v * y;
        most = std::max(most, v);
      }
    return std::array<double, 4>{sx / sum, sy / sum, sum, most};
  };
  const auto fill = centre(lit->bitmap, 0);
  const auto shadow = centre(dark->bitmap, 3);
  ASSERT_GT(fill[2], 0);
  ASSERT_GT(shadow[2], 0);
  EXPECT_NEAR(shadow[0], fill[0], 0.05);
  // Blur spreads the shadow evenly and leaves its centre in place, so the distance between the
  // centres is the drop itself, 2 pixels at this line height.
  EXPECT_NEAR(shadow[1] - fill[1], 2, 0.05);
  EXPECT_LE(shadow[3], std::ceil(0.55 * 255));
  // Blurred: it spreads well beyond the square and its stroke, which end 3 pixels out.
  const PixelBox box = squareBox(renderer(styled(CaptionStyle::Look::shadow)).layout("A")[0], *dark,
                                 unit(), kPictureHeight);
  // Nine pixels right of the square is well past the stroke's 3, so alpha here can only come from
  // the blur.
  EXPECT_GT(dark->bitmap.at(static_cast<int>(box.right + 9), static_cast<int>(box.bottom - 10))[3],
            0);
}

TEST_F(CaptionRendererTests, DrawsMissingCharactersFromASubstituteFont) {
  const CaptionRenderer r = renderer(styled(CaptionStyle::Look::outline, {1, 1, 1, 1}));
  const auto squareOnly = r.layout("A")[0];
  const auto mixed = r.layout("AB")[0];
  // "B" comes from an installed font (DejaVu), so the line grows by its advance.
  EXPECT_GT(mixed.width, squareOnly.width + 10);
  const auto image = r.image("AB");
  ASSERT_TRUE(image);
  const PixelBox box = squareBox(mixed, *image, unit(), kPictureHeight);
  // Counts only full red, which the white fill has and the black stroke lacks, and starts 8 pixels
  // past the square to clear its own 6 pixel stroke.
  int inkRight = 0;
  for (int y = 0; y < image->bitmap.height; ++y)
    for (int x = static_cast<int>(box.right + 8); x < image->bitmap.width; ++x)
      inkRight += image->bitmap.at(x, y)[0] == 255;
  EXPECT_GT(inkRight, 100) << "the substitute's glyph is filled right of the square";
}

TEST_F(CaptionRendererTests, DrawsAnInstalledFontAtTheLineHeight) {
  const CaptionFont dejaVu = CaptionFont::read(dejaVuFolder() / "DejaVuSans.ttf", 0);
  const CaptionStyle style = styled(CaptionStyle::Look::outline, {1, 1, 1, 1});
  const CaptionRenderer r(dejaVu, CaptionFrame(kPictureWidth, kPictureHeight, style), style);
  // The point size is chosen so that ascent plus descent fills the line height. In the square font
  // the two add up to one em, so there the point size equals the line height.
  EXPECT_DOUBLE_EQ(r.pointSize(), 76 * dejaVu.unitsPerEm / (dejaVu.ascent + dejaVu.descent));
  const auto image = r.image("Hello");
  ASSERT_TRUE(image);
  int white = 0;
  for (size_t i = 0; i < image->bitmap.pixels.size(); i += 4)
    white += image->bitmap.pixels[i] == 255 && image->bitmap.pixels[i + 3] == 255;
  EXPECT_GT(white, 500);
  // The same 76 + 2 × 7 + 1 as for the square font: the canvas height depends on the line height
  // and the look, not on the glyphs.
  EXPECT_EQ(image->bitmap.height, 91);
}

} // namespace
} // namespace vkl
