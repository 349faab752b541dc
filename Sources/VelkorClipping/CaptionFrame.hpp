#pragma once

#include "VelkorClipping/CaptionStyle.hpp"
#include "VelkorClipping/Pacing.hpp"

#include <string_view>

namespace vkl {

// The picture a caption is drawn on: its shape, the text's line height and margins in whole
// pixels, and the pacing of clip captions that fits it.
struct CaptionFrame {
  enum class Shape { vertical, square, landscape };

  int width = 0;
  int height = 0;
  Shape shape = Shape::landscape;
  double lineHeight = 1;
  double marginX = 0;
  double marginY = 0;
  Pacing pacing;

  bool operator==(const CaptionFrame &) const = default;

  // The frame of a picture of `width` × `height` pixels under `style` (its size, lines and
  // words). A height below 1 counts as landscape; the line height is at least 1 pixel, also
  // when the size share or the height leaves none. Never throws. Thread-safe.
  CaptionFrame(int width, int height, const CaptionStyle &style);

  // The top edge, in pixels from the top of the picture, of a text block of `lines` lines
  // placed by the style's position (a box look spaces the lines apart). Never throws.
  double top(int lines, const CaptionStyle &style) const;
};

// "vertical", "square", "landscape".
std::string_view textValue(CaptionFrame::Shape shape);

} // namespace vkl
