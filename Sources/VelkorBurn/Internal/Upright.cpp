#include "VelkorBurn/Internal/Upright.hpp"

extern "C" {
#include <libavutil/display.h>
#include <libavutil/frame.h>
}

#include <cmath>
#include <cstddef>

namespace vkl::burn {

namespace {

void turnPlane(const std::uint8_t *source, int sourceStride, int sourceWidth, int sourceHeight,
               std::uint8_t *target, int targetStride, int targetWidth, int targetHeight,
               Orientation turn) {
  for (int y = 0; y < targetHeight; ++y) {
    std::uint8_t *row = target + static_cast<std::ptrdiff_t>(y) * targetStride;
    for (int x = 0; x < targetWidth; ++x) {
      int u = turn.transpose ? y : x;
      int v = turn.transpose ? x : y;
      if (turn.mirrorX) {
        u = sourceWidth - 1 - u;
      }
      if (turn.mirrorY) {
        v = sourceHeight - 1 - v;
      }
      row[x] = source[static_cast<std::ptrdiff_t>(v) * sourceStride + u];
    }
  }
}

} // namespace

Orientation orientation(const std::optional<std::array<std::int32_t, 9>> &displayMatrix) {
  if (!displayMatrix) {
    return {};
  }
  const std::array<std::int32_t, 9> &m = *displayMatrix;
  // The matrix turns counter-clockwise by the angle FFmpeg reads from it; the picture is shown
  // turned clockwise by its opposite, with a mirror where the matrix has one.
  double clockwise = -av_display_rotation_get(m.data());
  if (std::isnan(clockwise)) {
    return {};
  }
  clockwise -= 360 * std::floor(clockwise / 360 + 0.9 / 360);
  if (std::fabs(clockwise - 90) < 1) {
    // A quarter turn clockwise; with a mirror it becomes the plain transpose.
    return m[3] > 0 ? Orientation{true, false, false} : Orientation{true, false, true};
  }
  if (std::fabs(clockwise - 180) < 1) {
    return {false, m[0] < 0, m[4] < 0};
  }
  if (std::fabs(clockwise - 270) < 1) {
    // A quarter turn counter-clockwise; with a mirror both axes flip across the other diagonal.
    return m[3] < 0 ? Orientation{true, true, true} : Orientation{true, true, false};
  }
  if (std::fabs(clockwise) < 1) {
    return {false, false, m[4] < 0};
  }
  return {};
}

PictureSize displayedSize(PictureSize coded, Orientation turn) {
  return turn.transpose ? PictureSize{coded.height, coded.width} : coded;
}

void turnPicture(const AVFrame &source, Orientation turn, AVFrame &target) {
  for (int plane = 0; plane < 3; ++plane) {
    const int shift = plane == 0 ? 0 : 1;
    const int sourceWidth = (source.width + shift) >> shift;
    const int sourceHeight = (source.height + shift) >> shift;
    const int targetWidth = (target.width + shift) >> shift;
    const int targetHeight = (target.height + shift) >> shift;
    turnPlane(source.data[plane], source.linesize[plane], sourceWidth, sourceHeight,
              target.data[plane], target.linesize[plane], targetWidth, targetHeight, turn);
  }
}

} // namespace vkl::burn
