/*
 * Checks `oriented` against a table that gives, for each orientation, the expected size and order
 * of six numbered pixels. The first test uses two channels and compares size, channel count and
 * bytes one by one, so a failure names the pixel. The second repeats the table for one, three and
 * four channels and compares whole `Pixels` values. Both read `kCases`, so a new orientation is
 * added there once.
 */
#include "ImageCodec/Orientation.hpp"

#include <gtest/gtest.h>

namespace vkl::image {
namespace {

// 3 × 2 pixels with the values 1 … 6 row by row:
//   1 2 3
//   4 5 6
// and where each orientation puts them.
struct Case {
  int orientation;
  int width, height;
  std::vector<std::uint8_t> firstChannel;
};
// Orientations 5 to 8 swap width and height: 6 turns the rows 1 2 3 / 4 5 6 into 4 1 / 5 2 / 6 3.
// The values 0, 9 and -1 lie outside 1 … 8 and must leave the pixels as they were.
const Case kCases[] = {
    {0, 3, 2, {1, 2, 3, 4, 5, 6}}, {1, 3, 2, {1, 2, 3, 4, 5, 6}},  {2, 3, 2, {3, 2, 1, 6, 5, 4}},
    {3, 3, 2, {6, 5, 4, 3, 2, 1}}, {4, 3, 2, {4, 5, 6, 1, 2, 3}},  {5, 2, 3, {1, 4, 2, 5, 3, 6}},
    {6, 2, 3, {4, 1, 5, 2, 6, 3}}, {7, 2, 3, {6, 3, 5, 2, 4, 1}},  {8, 2, 3, {3, 6, 2, 5, 1, 4}},
    {9, 3, 2, {1, 2, 3, 4, 5, 6}}, {-1, 3, 2, {1, 2, 3, 4, 5, 6}},
};

TEST(OrientationTests, TurnsPixelsByTheEXIFTable) {
  // Two channels per pixel: (value, 100 + value).
  Pixels source{3, 2, 2, {}};
  for (std::uint8_t v = 1; v <= 6; ++v)
    source.bytes.insert(source.bytes.end(), {v, static_cast<std::uint8_t>(100 + v)});
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.orientation);
    const Pixels out = oriented(source, c.orientation);
    EXPECT_EQ(out.width, c.width);
    EXPECT_EQ(out.height, c.height);
    EXPECT_EQ(out.channels, 2);
    // Six pixels of two channels; asserted because the loop below indexes all twelve bytes.
    ASSERT_EQ(out.bytes.size(), 12u);
    for (std::size_t i = 0; i < 6; ++i) {
      EXPECT_EQ(out.bytes[i * 2], c.firstChannel[i]) << "pixel " << i;
      EXPECT_EQ(out.bytes[i * 2 + 1], 100 + c.firstChannel[i]) << "pixel " << i;
    }
  }
}

TEST(OrientationTests, GreyRGBAndRGBAPixelsTurnByTheSameTable) {
  // Channel k of a pixel of value v holds v + 10 × k, so a channel out of place shows.
  for (int channels : {1, 3, 4}) {
    Pixels source{3, 2, channels, {}};
    for (std::uint8_t v = 1; v <= 6; ++v)
      for (int k = 0; k < channels; ++k)
        source.bytes.push_back(static_cast<std::uint8_t>(v + 10 * k));
    for (const Case &c : kCases) {
      SCOPED_TRACE(testing::Message() << channels << " channels, orientation " << c.orientation);
      const Pixels out = oriented(source, c.orientation);
      std::vector<std::uint8_t> expected;
      for (std::uint8_t v : c.firstChannel)
        for (int k = 0; k < channels; ++k)
          expected.push_back(static_cast<std::uint8_t>(v + 10 * k));
      EXPECT_EQ(out, (Pixels{c.width, c.height, channels, expected}));
    }
  }
}

} // namespace
} // namespace vkl::image
