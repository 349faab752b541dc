#include "VelkorBurn/Internal/Upright.hpp"

extern "C" {
#include <libavutil/display.h>
}

#include <gtest/gtest.h>

#include "PictureFrame.hpp"

namespace vkl {
namespace {

using burn::Orientation;
using burntests::plainFrame;
using burntests::sample;

std::array<std::int32_t, 9> turned(double clockwiseDegrees, bool mirrored = false) {
  std::array<std::int32_t, 9> matrix{};
  av_display_rotation_set(matrix.data(), clockwiseDegrees);
  if (mirrored) {
    av_display_matrix_flip(matrix.data(), 1, 0);
  }
  return matrix;
}

// A 4 × 2 picture whose luma samples are 10 × column + row, so each sample names its place.
burntests::Frame numbered() {
  auto frame = plainFrame(4, 2);
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 4; ++x) {
      frame->data[0][y * frame->linesize[0] + x] = static_cast<std::uint8_t>(10 * x + y);
    }
  }
  return frame;
}

TEST(UprightTests, TurnsThePictureAsItsDisplayMatrixShowsIt) {
  struct Case {
    const char *name;
    std::optional<std::array<std::int32_t, 9>> matrix;
    // The source's luma samples (10 × column + row) as the upright picture's rows show them.
    std::vector<std::vector<int>> rows;
  };
  const Case cases[] = {
      {"no matrix", std::nullopt, {{0, 10, 20, 30}, {1, 11, 21, 31}}},
      {"no turn", turned(0), {{0, 10, 20, 30}, {1, 11, 21, 31}}},
      // A quarter turn clockwise: the left column becomes the top row, read from the bottom.
      {"90 clockwise", turned(90), {{1, 0}, {11, 10}, {21, 20}, {31, 30}}},
      {"half turn", turned(180), {{31, 21, 11, 1}, {30, 20, 10, 0}}},
      {"90 counter-clockwise", turned(-90), {{30, 31}, {20, 21}, {10, 11}, {0, 1}}},
      {"270 clockwise", turned(270), {{30, 31}, {20, 21}, {10, 11}, {0, 1}}},
      {"mirrored", turned(0, true), {{30, 20, 10, 0}, {31, 21, 11, 1}}},
      {"45 degrees stays as coded", turned(45), {{0, 10, 20, 30}, {1, 11, 21, 31}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const Orientation turn = burn::orientation(c.matrix);
    const burn::PictureSize size = burn::displayedSize({4, 2}, turn);
    ASSERT_EQ(size.height, static_cast<int>(c.rows.size()));
    ASSERT_EQ(size.width, static_cast<int>(c.rows[0].size()));
    const auto source = numbered();
    auto target = plainFrame(size.width, size.height, 0);
    burn::turnPicture(*source, turn, *target);
    for (int y = 0; y < size.height; ++y) {
      for (int x = 0; x < size.width; ++x) {
        EXPECT_EQ(sample(*target, 0, x, y), c.rows[y][x]) << x << "," << y;
      }
    }
  }
}

TEST(UprightTests, TurnsTheChromaPlanesWithTheLuma) {
  // 4 × 2 luma has 2 × 1 chroma; turned a quarter clockwise, 1 × 2.
  auto source = plainFrame(4, 2);
  source->data[1][0] = 200; // the block of the two left columns
  auto target = plainFrame(2, 4);
  burn::turnPicture(*source, burn::orientation(turned(90)), *target);
  // The left columns become the top rows.
  EXPECT_EQ(sample(*target, 1, 0, 0), 200);
  EXPECT_EQ(sample(*target, 1, 0, 1), 128);
}

} // namespace
} // namespace vkl
