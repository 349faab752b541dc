#pragma once

#include "VelkorClipping/Internal/CaptionFace.hpp"

#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

namespace vkl::clipping {

// A glyph of a shaped line: its face and glyph id, its origin in pixels from the line's left
// end on the baseline (y upwards), its advance, and the byte offset in the line of the first
// character it draws.
struct PlacedGlyph {
  std::shared_ptr<const CaptionRenderer::Face> face;
  unsigned glyph = 0;
  double x = 0;
  double y = 0;
  double advance = 0;
  std::size_t offset = 0;
};

struct ShapedLine {
  // In visual order, left to right.
  std::vector<PlacedGlyph> glyphs;
  double width = 0;
};

// One line of well-formed UTF-8 shaped at `pointSize` pixels per em. Each character (grapheme
// cluster) is drawn by `primary` when it has every glyph, else by the fallback font fontconfig
// sorts first for it; an emoji asks for a font with colour glyphs first. The runs are ordered
// by the Unicode bidirectional algorithm, the direction of the line taken from its first strong
// character (left to right without one). A character that no font draws gets glyph 0, which the
// renderer never draws.
ShapedLine shapeLine(std::string_view line,
                     const std::shared_ptr<const CaptionRenderer::Face> &primary,
                     FallbackFonts &fallback, double pointSize);

} // namespace vkl::clipping
