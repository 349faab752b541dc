/*
 * Draws small solid-colour cues onto 8 × 8 frames and compares single samples with values worked
 * out by hand. A test makes its cues with solidCue, builds a CueLayer for the picture size and
 * colour encoding, has it draw onto a plainFrame at a given time, and reads the result back
 * through sample or samplesAt. Frames are made anew for each drawing, so nothing carries over from
 * one case to the next.
 */
#include "VelkorBurn/Internal/CueLayer.hpp"

extern "C" {
#include <libavutil/pixfmt.h>
}

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "PictureFrame.hpp"

namespace vkl {
namespace cue_layer_tests {
namespace {

using burn::ColourEncoding;
using burn::CueLayer;
using burntests::plainFrame;
using burntests::sample;

// Both sides are even, so the chroma planes are exactly 4 × 4 and the loops below can simply halve
// them.
constexpr int kWidth = 8;
constexpr int kHeight = 8;

// plainFrame writes the pixel format as a bare 0, and this stops the build if the number ever
// means another format.
static_assert(AV_PIX_FMT_YUV420P == 0, "the test frames are 4:2:0");

// A cue of one premultiplied colour over a `width` × `height` bitmap whose top-left pixel lies
// at (left, top) of an 8 × 8 picture (rows counted from the top).
DrawnCue solidCue(double start, double end, std::array<std::uint8_t, 4> rgba, int left, int top,
                  int width = 2, int height = 2) {
  DrawnCue cue;
  cue.cue = {start, end, "x"};
  cue.image.width = width;
  cue.image.height = height;
  for (int i = 0; i < width * height; ++i) {
    cue.image.pixels.insert(cue.image.pixels.end(), rgba.begin(), rgba.end());
  }
  // The rectangle measures its vertical position from the bottom of the picture, while `top`
  // counts from above. For top 2 and height 2 this gives 8 - 2 - 2 = 4.
  cue.rect = {static_cast<double>(left), static_cast<double>(kHeight - top - height),
              static_cast<double>(width), static_cast<double>(height)};
  return cue;
}

// Chroma has half the resolution, so pixels (2, 2) to (3, 3) share chroma sample (1, 1).
std::array<int, 3> samplesAt(const AVFrame &frame, int x, int y) {
  return {sample(frame, 0, x, y), sample(frame, 1, x / 2, y / 2), sample(frame, 2, x / 2, y / 2)};
}

TEST(CueLayerTests, EncodesEachColourAsTheFrameDoes) {
  constexpr std::array<std::uint8_t, 4> white{255, 255, 255, 255};
  constexpr std::array<std::uint8_t, 4> red{255, 0, 0, 255};
  constexpr std::array<std::uint8_t, 4> halfWhite{128, 128, 128, 128};
  struct Case {
    const char *name;
    std::array<std::uint8_t, 4> rgba;
    ColourEncoding encoding;
    std::array<int, 3> expected; // Y, Cb, Cr over black
  };
  // Red under BT.601 has luma 16 + 0.299 × 219 = 81.5, stored as 81; BT.709 weighs red at 0.2126,
  // giving 62.6, stored as 63. Full range drops the offset: 0.299 × 255 = 76. The 2 × 2 cue at (2,
  // 2) fills one chroma sample exactly, so chroma reaches its full value too.
  const Case cases[] = {
      {"white, video range", white, ColourEncoding::bt601(), {235, 128, 128}},
      {"red, BT.601 video range", red, ColourEncoding::bt601(), {81, 90, 240}},
      {"red, BT.709 video range", red, ColourEncoding::bt709(), {63, 102, 240}},
      {"red, BT.601 full range", red, ColourEncoding::bt601(true), {76, 85, 255}},
      // 128/255 of white over video black: 16 × 127/255 + 235 × 128/255.
      {"half-covered white", halfWhite, ColourEncoding::bt601(), {126, 128, 128}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The background has to be black in the same range as the cue, or the half-covered case would
    // mix with the wrong level.
    const int black = c.encoding.fullRange ? 0 : 16;
    auto frame = plainFrame(kWidth, kHeight, black);
    const CueLayer layer({solidCue(0, 1, c.rgba, 2, 2)}, kWidth, kHeight, c.encoding);
    layer.draw(*frame, 0.5);
    for (const auto &[x, y] : {std::pair{2, 2}, {3, 2}, {2, 3}, {3, 3}}) {
      EXPECT_EQ(samplesAt(*frame, x, y), c.expected) << x << "," << y;
    }
    // These diagonal neighbours lie in chroma samples (0, 0) and (2, 2), so colour leaking out of
    // the cue's own block would show as well.
    EXPECT_EQ(samplesAt(*frame, 1, 1), (std::array<int, 3>{black, 128, 128})) << "outside";
    EXPECT_EQ(samplesAt(*frame, 4, 4), (std::array<int, 3>{black, 128, 128})) << "outside";
  }
}

// The end is exclusive: at 0.6 the cue is already gone, so another one starting at 0.6 would not
// overlap it. active and draw must agree at each of these times.
TEST(CueLayerTests, ShowsACueFromItsStartUntilJustBeforeItsEnd) {
  const CueLayer layer({solidCue(0.2, 0.6, {255, 255, 255, 255}, 0, 0)}, kWidth, kHeight,
                       ColourEncoding::bt601());
  struct Case {
    double seconds;
    bool shown;
  };
  for (const Case c : {Case{0.0, false},
                       {0.19999, false},
                       {0.2, true},
                       {0.59999, true},
                       {0.6, false},
                       {1.0, false}}) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(layer.active(c.seconds), c.shown);
    auto frame = plainFrame(kWidth, kHeight);
    layer.draw(*frame, c.seconds);
    EXPECT_EQ(sample(*frame, 0, 0, 0), c.shown ? 235 : 16);
  }
}

// The cues share their time and place, so only their order in the vector decides which one ends up
// on top. Swapping two opaque cues must swap the result.
TEST(CueLayerTests, BlendsLaterCuesOverEarlierOnes) {
  const DrawnCue red = solidCue(0, 1, {255, 0, 0, 255}, 2, 2);
  const DrawnCue blue = solidCue(0, 1, {0, 0, 255, 255}, 2, 2);
  // Half-covered green over the red: the red still shows through it.
  const DrawnCue green = solidCue(0, 1, {0, 128, 0, 128}, 2, 2);
  const auto drawn = [](const std::vector<DrawnCue> &cues) {
    auto frame = plainFrame(kWidth, kHeight);
    CueLayer(cues, kWidth, kHeight, ColourEncoding::bt601()).draw(*frame, 0.5);
    return samplesAt(*frame, 2, 2);
  };
  const auto alone = [&](const DrawnCue &cue) { return drawn({cue}); };
  EXPECT_EQ(drawn({red, blue}), alone(blue));
  EXPECT_EQ(drawn({blue, red}), alone(red));
  // By the formula below, luma comes to 64.5 + 8.0 + 40.3 = 112.9: the green's own part, the
  // video-range offset at the same coverage, and what remains of the red. The tolerance of 1
  // leaves room for rounding.
  const auto mixed = drawn({red, green});
  EXPECT_NE(mixed, alone(red));
  EXPECT_NE(mixed, alone(green));
  // Green over red at 128/255: Y = 0.587 × 219 × 128/255 + 81 × 127/255 (+16 × 128/255 × 0).
  EXPECT_NEAR(mixed[0], 0.587 * 219 * 128 / 255 + 16.0 * 128 / 255 + 81.0 * 127 / 255, 1);
}

// The cue would cover the whole picture but starts at 1, after the drawing time. Levels 40 and 100
// are neither black nor neutral, so resetting the frame to plain black would also be noticed.
TEST(CueLayerTests, LeavesAFrameWithoutAnActiveCueUntouched) {
  const CueLayer layer({solidCue(1, 2, {255, 255, 255, 255}, 0, 0, 8, 8)}, kWidth, kHeight,
                       ColourEncoding::bt601());
  auto frame = plainFrame(kWidth, kHeight, 40, 100);
  const auto before = plainFrame(kWidth, kHeight, 40, 100);
  layer.draw(*frame, 0.5);
  for (int plane = 0; plane < 3; ++plane) {
    const int side = plane == 0 ? kWidth : kWidth / 2;
    for (int y = 0; y < side; ++y) {
      for (int x = 0; x < side; ++x) {
        ASSERT_EQ(sample(*frame, plane, x, y), sample(*before, plane, x, y));
      }
    }
  }
}

TEST(CueLayerTests, AveragesChromaOverTheFramesOwnTwoByTwoGrid) {
  // One red pixel covers a quarter of its chroma sample: Cr moves a quarter of the way to 240.
  struct Case {
    const char *name;
    int x, y;
    std::pair<int, int> chroma;
  };
  // Pixels (2, 2) and (3, 3) both fall into chroma sample (1, 1), while (4, 4) opens sample (2,
  // 2). The blocks are counted from the frame's corner, not from the cue's.
  const Case cases[] = {
      {"top-left of a block", 2, 2, {1, 1}},
      {"bottom-right of a block", 3, 3, {1, 1}},
      {"next block", 4, 4, {2, 2}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    auto frame = plainFrame(kWidth, kHeight);
    const CueLayer layer({solidCue(0, 1, {255, 0, 0, 255}, c.x, c.y, 1, 1)}, kWidth, kHeight,
                         ColourEncoding::bt601());
    layer.draw(*frame, 0.5);
    EXPECT_EQ(sample(*frame, 0, c.x, c.y), 81);
    EXPECT_EQ(sample(*frame, 2, c.chroma.first, c.chroma.second), 156); // 128 + (240 − 128) / 4
    for (int cy = 0; cy < kHeight / 2; ++cy) {
      for (int cx = 0; cx < kWidth / 2; ++cx) {
        if (std::pair{cx, cy} != c.chroma) {
          EXPECT_EQ(sample(*frame, 2, cx, cy), 128) << cx << "," << cy;
        }
      }
    }
  }
}

TEST(CueLayerTests, ClipsACueThatReachesPastThePicture) {
  struct Case {
    const char *name;
    int left, top;
    std::pair<int, int> inside;
  };
  // A 4 × 4 cue at left -3 covers columns -3 to 0, so only column 0 is visible; at top -3 only row
  // 0 is. The one at (6, 6) keeps its first two rows and columns. Each `inside` point lies in the
  // part that remains.
  const Case cases[] = {
      {"left of the picture", -3, 2, {0, 3}},
      {"above the picture", 2, -3, {3, 0}},
      {"past the bottom-right corner", 6, 6, {7, 7}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    auto frame = plainFrame(kWidth, kHeight);
    const CueLayer layer({solidCue(0, 1, {255, 255, 255, 255}, c.left, c.top, 4, 4)}, kWidth,
                         kHeight, ColourEncoding::bt601());
    layer.draw(*frame, 0.5);
    EXPECT_EQ(sample(*frame, 0, c.inside.first, c.inside.second), 235);
  }
}

} // namespace
} // namespace cue_layer_tests
} // namespace vkl
