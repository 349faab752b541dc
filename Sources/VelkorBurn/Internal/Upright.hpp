#pragma once

#include <array>
#include <cstdint>
#include <optional>

struct AVFrame;

namespace vkl::burn {

// How a decoded picture is turned to stand as it is displayed: target pixel (x, y) shows source
// pixel (u, v) with (u, v) = (y, x) when transposed, else (x, y), each then mirrored when asked.
struct Orientation {
  bool transpose = false;
  bool mirrorX = false;
  bool mirrorY = false;

  bool identity() const { return !transpose && !mirrorX && !mirrorY; }
  bool operator==(const Orientation &) const = default;
};

// The turn a stream's display matrix asks for: quarter turns and mirrors; any other angle is
// not turned. Never throws.
Orientation orientation(const std::optional<std::array<std::int32_t, 9>> &displayMatrix);

struct PictureSize {
  int width = 0;
  int height = 0;
  bool operator==(const PictureSize &) const = default;
};
// The displayed size of a `coded` picture turned by `turn`.
PictureSize displayedSize(PictureSize coded, Orientation turn);

// Writes the 8-bit 4:2:0 planar `source` turned by `turn` into `target`, a writable frame of the
// same format and the displayed size. Never throws.
void turnPicture(const AVFrame &source, Orientation turn, AVFrame &target);

} // namespace vkl::burn
