/*
 * Checks the layout numbers CaptionFrame derives from a picture's size and a caption style, and
 * where it puts a block of lines. Styles are made by CaptionStyle::parse from text options, so the
 * tests cover the path from the options to pixels. The expected values are whole pixels and are
 * compared exactly.
 */
#include "VelkorClipping/CaptionFrame.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace vkl {
namespace {

using Shape = CaptionFrame::Shape;

TEST(CaptionFrameTests, DerivesShapeGeometryAndPacingFromThePicture) {
  // An empty options value means the defaults. The pacing starts with lines, characters per line
  // and words; {} for words means no limit is set.
  struct Case {
    const char *name;
    int width;
    int height;
    CaptionStyle::Options options;
    Shape shape;
    double lineHeight;
    double marginX;
    double marginY;
    Pacing pacing;
  };
  // Each marginX is 6% of the width, rounded: 1080 gives 64.8 and so 65. marginY is 16% of the
  // height when the picture is taller than wide and 8% otherwise, so 1920 gives 307 and 1080 gives
  // 86. A given size is a share of the height: 0.1 of 1080 is 108, and the larger text lowers the
  // characters per line from 42 to 31. With 0.01 of 10 the height rounds to 0 and is raised to 1.
  const Case cases[] = {
      {"vertical phone", 1080, 1920, {}, Shape::vertical, 76, 65, 307, {1, 20, 5, 1.5, 0.4}},
      {"landscape HD", 1920, 1080, {}, Shape::landscape, 76, 115, 86, {2, 42, {}, 5.0, 0.7}},
      {"square", 1080, 1080, {}, Shape::square, 76, 65, 86, {2, 25, {}, 2.5, 0.7}},
      {"four by three", 640, 480, {}, Shape::landscape, 34, 38, 38, {2, 33, {}, 5.0, 0.7}},
      {"ratio exactly 0.8", 800, 1000, {}, Shape::square, 56, 48, 160, {2, 25, {}, 2.5, 0.7}},
      {"ratio exactly 1.25", 1250, 1000, {}, Shape::square, 70, 75, 80, {2, 26, {}, 2.5, 0.7}},
      {"ratio just under 0.8", 799, 1000, {}, Shape::vertical, 56, 48, 160, {1, 20, 5, 1.5, 0.4}},
      {"two lines on a vertical picture",
       1080,
       1920,
       {.lines = "2"},
       Shape::vertical,
       76,
       65,
       307,
       {2, 20, 5, 1.5, 0.4}},
      {"three words on a landscape picture",
       1920,
       1080,
       {.words = "3"},
       Shape::landscape,
       76,
       115,
       86,
       {2, 42, 3, 5.0, 0.7}},
      {"three words on a vertical picture",
       1080,
       1920,
       {.words = "3"},
       Shape::vertical,
       76,
       65,
       307,
       {1, 20, 3, 1.5, 0.4}},
      {"a size share of the height",
       1920,
       1080,
       {.size = "0.1"},
       Shape::landscape,
       108,
       115,
       86,
       {2, 31, {}, 5.0, 0.7}},
      {"large text leaves at least 8 characters",
       320,
       240,
       {.size = "0.3"},
       Shape::landscape,
       72,
       19,
       19,
       {2, 8, {}, 5.0, 0.7}},
      // 0 / 0 for the default share and no height to scale a given one: one pixel, no crash.
      {"height of 0", 1920, 0, {}, Shape::landscape, 1, 115, 0, {2, 42, {}, 5.0, 0.7}},
      {"height of 0 with a size",
       1920,
       0,
       {.size = "0.05"},
       Shape::landscape,
       1,
       115,
       0,
       {2, 42, {}, 5.0, 0.7}},
      {"line height that rounds to 0",
       10,
       10,
       {.size = "0.01"},
       Shape::square,
       1,
       1,
       1,
       {2, 16, {}, 2.5, 0.7}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const CaptionFrame frame(c.width, c.height, CaptionStyle::parse(c.options));
    EXPECT_EQ(frame.width, c.width);
    EXPECT_EQ(frame.height, c.height);
    // Compares the shapes by their text, so a failure prints readable words.
    EXPECT_EQ(textValue(frame.shape), textValue(c.shape));
    EXPECT_EQ(frame.lineHeight, c.lineHeight);
    EXPECT_EQ(frame.marginX, c.marginX);
    EXPECT_EQ(frame.marginY, c.marginY);
    EXPECT_EQ(frame.pacing, c.pacing);
  }
}

TEST(CaptionFrameTests, PlacesTheTextBlockByPositionAndLook) {
  struct Case {
    const char *name;
    CaptionStyle::Options options;
    int lines;
    // The distance from the top of the picture to the first line, in pixels.
    double top;
  };
  // 1080 × 1920: line height 76, margin 307; a box look puts 2 × round(15.2) = 30 px between
  // lines.
  const Case cases[] = {
      {"one line at the bottom", {}, 1, 1537},
      {"two lines at the bottom", {}, 2, 1461},
      {"two boxed lines at the bottom", {.look = "box"}, 2, 1431},
      {"one boxed line at the bottom", {.look = "box"}, 1, 1537},
      {"two lines in the centre", {.position = "center"}, 2, 884},
      {"two boxed lines in the centre", {.position = "center", .look = "box"}, 2, 869},
      {"at the top", {.position = "top"}, 2, 307},
      {"no lines at the bottom", {}, 0, 1613},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const CaptionStyle style = CaptionStyle::parse(c.options);
    const CaptionFrame frame(1080, 1920, style);
    // Bottom: 1920 - 307 - 2 × 76 = 1461, and 30 less with boxes. Centre: (1920 - 152) / 2 = 884,
    // or 869 when the gap makes the block 182 high. A single boxed line has no gap, and zero lines
    // leave just the margin: 1613.
    EXPECT_EQ(frame.top(c.lines, style), c.top);
  }
}

} // namespace
} // namespace vkl
