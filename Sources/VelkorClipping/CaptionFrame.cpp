#include "VelkorClipping/CaptionFrame.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <limits>

namespace vkl {
namespace {

constexpr std::array<std::string_view, 3> kShapeTexts = {"vertical", "square", "landscape"};
static_assert(kShapeTexts.size() == static_cast<size_t>(CaptionFrame::Shape::landscape) + 1);

constexpr double kVerticalBelowRatio = 0.8;
constexpr double kSquareUpToRatio = 1.25;
// The default line height is this share of the picture's shorter side.
constexpr double kDefaultShortSideShare = 0.07;
constexpr double kMarginXShare = 0.06;
constexpr double kTallMarginYShare = 0.16;
constexpr double kWideMarginYShare = 0.08;
// A character is taken as half the line height wide.
constexpr double kCharacterWidthShare = 0.5;
constexpr int kFewestCharacters = 8;
// The gap between the boxes of two lines, as a share of the line height, on each side.
constexpr double kBoxGapShare = 0.2;

struct ShapePacing {
  int lines;
  int mostCharacters;
  std::optional<int> words;
  double maxDurationSeconds;
  double pauseSeconds;
};
constexpr std::array<ShapePacing, 3> kShapePacing = {{
    {1, 20, 5, 1.5, 0.4},
    {2, 26, std::nullopt, 2.5, 0.7},
    {2, 42, std::nullopt, 5.0, 0.7},
}};
static_assert(kShapePacing.size() == kShapeTexts.size());

CaptionFrame::Shape shapeOf(int width, int height) {
  if (height < 1)
    return CaptionFrame::Shape::landscape;
  const double ratio = static_cast<double>(width) / height;
  if (ratio < kVerticalBelowRatio)
    return CaptionFrame::Shape::vertical;
  if (ratio <= kSquareUpToRatio)
    return CaptionFrame::Shape::square;
  return CaptionFrame::Shape::landscape;
}

// A line height that is no number or rounds to nothing would leave no text and divide by zero
// below; one pixel keeps every figure finite.
double lineHeightOf(int width, int height, const CaptionStyle &style) {
  const double share =
      style.size ? *style.size
                 : kDefaultShortSideShare * std::min(width, height) / static_cast<double>(height);
  const double lineHeight = std::round(share * height);
  return std::isfinite(lineHeight) && lineHeight >= 1 ? lineHeight : 1;
}

int charactersPerLine(int width, double marginX, double lineHeight) {
  const double fit = std::trunc((width - 2 * marginX) / (lineHeight * kCharacterWidthShare));
  if (!(fit > kFewestCharacters))
    return kFewestCharacters;
  return fit >= std::numeric_limits<int>::max() ? std::numeric_limits<int>::max()
                                                : static_cast<int>(fit);
}

} // namespace

std::string_view textValue(CaptionFrame::Shape shape) {
  return kShapeTexts[static_cast<size_t>(shape)];
}

CaptionFrame::CaptionFrame(int width_, int height_, const CaptionStyle &style)
    : width(width_), height(height_), shape(shapeOf(width_, height_)),
      lineHeight(lineHeightOf(width_, height_, style)), marginX(std::round(kMarginXShare * width_)),
      marginY(std::round((width_ < height_ ? kTallMarginYShare : kWideMarginYShare) * height_)) {
  const ShapePacing &row = kShapePacing[static_cast<size_t>(shape)];
  pacing.lines = style.lines.value_or(row.lines);
  pacing.lineLength = std::min(charactersPerLine(width, marginX, lineHeight), row.mostCharacters);
  pacing.words = style.words ? style.words : row.words;
  pacing.maxDuration = row.maxDurationSeconds;
  pacing.pause = row.pauseSeconds;
}

double CaptionFrame::top(int lines, const CaptionStyle &style) const {
  const double gap =
      style.look == CaptionStyle::Look::box ? 2 * std::round(kBoxGapShare * lineHeight) : 0;
  const double block = lineHeight * lines + gap * std::max(lines - 1, 0);
  switch (style.position) {
  case CaptionStyle::Position::bottom:
    return height - marginY - block;
  case CaptionStyle::Position::center:
    return (height - block) / 2;
  case CaptionStyle::Position::top:
    return marginY;
  }
  return marginY;
}

} // namespace vkl
