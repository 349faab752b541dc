#pragma once

#include "VelkorClipping/CaptionFont.hpp"
#include "VelkorClipping/CaptionFrame.hpp"
#include "VelkorClipping/CaptionStyle.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vkl {

// A premultiplied RGBA picture, 8 bits a channel, rows from the top.
struct CaptionBitmap {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pixels;

  // The 4 channels (r, g, b, a) of the pixel in column x of row y (0 is the top row).
  const uint8_t *at(int x, int y) const {
    return pixels.data() + (static_cast<size_t>(y) * static_cast<size_t>(width) + x) * 4;
  }
};

// A rectangle in picture pixels with the origin at the bottom-left, y growing upwards.
struct CaptionRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool operator==(const CaptionRect &) const = default;
};

// Draws the text of one caption cue into a small transparent bitmap, in the style's look, at
// the size the frame's line height asks for, and says where it belongs on the picture. Text is
// shaped with HarfBuzz, its runs put in the order of the Unicode bidirectional algorithm, and
// drawn from the font file's own outlines through FreeType, colour emoji from their pictures
// scaled to the line. Characters the font lacks come from the font fontconfig sorts first for
// them at the style's weight (emboldened where fontconfig says so); a character no installed
// font has draws nothing. Copies share the loaded face: one thread at a time per renderer and
// its copies.
class CaptionRenderer {
public:
  struct Image {
    CaptionBitmap bitmap;
    CaptionRect rect;
  };
  // A glyph of a laid-out line: the byte offset in the line's text of the first character it
  // draws (the text with invalid UTF-8 repaired to U+FFFD), its pen position in picture pixels
  // from the left edge, and its advance.
  struct GlyphPlacement {
    std::size_t offset = 0;
    double x = 0;
    double advance = 0;
  };
  // Where a line of a cue goes, in picture pixels from the top-left: its left end, the top of
  // its line box, its typographic width and its glyphs from left to right.
  struct LinePlacement {
    double x = 0;
    double top = 0;
    double width = 0;
    std::vector<GlyphPlacement> glyphs;
  };
  struct Face;

  // Loads face min(faces − 1, index) of the font's file at the point size that makes the
  // font's ascent plus descent one line height. Throws RunError "could not load the font
  // <path>." when FreeType cannot open it.
  CaptionRenderer(const CaptionFont &font, const CaptionFrame &frame, const CaptionStyle &style);

  // The cue `text` (lines cut at "\n", empty ones kept) drawn, and its rectangle on the
  // picture; absent when the bitmap would be larger than four times the picture or its size
  // cannot be represented. Never throws except std::bad_alloc.
  std::optional<Image> image(const std::string &text) const;

  // The lines of `text` as `image` places them.
  std::vector<LinePlacement> layout(const std::string &text) const;

  double pointSize() const { return pointSize_; }
  const CaptionFont &metrics() const { return metrics_; }
  const CaptionFrame &frame() const { return frame_; }
  const CaptionStyle &style() const { return style_; }

private:
  struct Line;
  std::vector<Line> lines(const std::string &text) const;

  std::shared_ptr<const Face> font_;
  CaptionFont metrics_;
  CaptionFrame frame_;
  CaptionStyle style_;
  double pointSize_ = 0;
};

} // namespace vkl
