#include "VelkorClipping/CaptionRenderer.hpp"

#include "VelkorCLI/RunError.hpp"
#include "VelkorClipping/Internal/CaptionFace.hpp"
#include "VelkorClipping/Internal/CaptionShaping.hpp"

#include "PlatformSupport/UTF8.hpp"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H
#include FT_STROKER_H

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>

namespace vkl {
namespace {

constexpr double kBoxAlpha = 0.7;
constexpr double kShadowAlpha = 0.55;
// The shadow's blur radius is taken as two standard deviations of its Gaussian.
constexpr double kBlurPerSigma = 2;
constexpr double kKernelSigmas = 3;
// A bitmap may cover at most this many times the picture's area.
constexpr double kMostCanvasAreas = 4;
constexpr double kFixedOne = 64; // FreeType's 26.6 fixed point

// The stroke half-width t, the margin u around the text, the extra bottom v, the shadow's blur
// radius and drop of a look at line height lh.
struct LookParameters {
  double t = 0;
  double u = 0;
  double v = 0;
  double blur = 0;
  double drop = 0;
};

LookParameters lookParameters(CaptionStyle::Look look, double lh) {
  LookParameters p;
  switch (look) {
  case CaptionStyle::Look::outline:
    p.t = std::round(0.075 * lh);
    p.u = p.t + 1;
    break;
  case CaptionStyle::Look::box:
    p.t = std::round(0.2 * lh);
    p.u = p.t + 1;
    break;
  case CaptionStyle::Look::shadow:
    p.t = std::round(0.04 * lh);
    p.blur = std::round(0.16 * lh);
    p.drop = std::round(0.03 * lh);
    p.u = p.t + 2 * p.blur;
    p.v = p.drop;
    break;
  }
  return p;
}

// One layer of coverage, 0 to 1 a pixel, rows from the top.
struct Coverage {
  int width = 0;
  int height = 0;
  std::vector<float> values;
  Coverage(int w, int h) : width(w), height(h), values(static_cast<size_t>(w) * h, 0.0f) {}
  float &at(int x, int y) { return values[static_cast<size_t>(y) * width + x]; }
};

// Each rendering call paints a pixel at most once, so unioning with what earlier outlines left
// (source-over of coverage) keeps overlapping glyphs from darkening twice.
void unionSpans(int y, int count, const FT_Span *spans, void *user) {
  auto &layer = *static_cast<Coverage *>(user);
  const int row = layer.height - 1 - y;
  if (row < 0 || row >= layer.height)
    return;
  for (int i = 0; i < count; ++i) {
    const float c = spans[i].coverage / 255.0f;
    const int from = std::max(0, static_cast<int>(spans[i].x));
    const int to = std::min(layer.width, static_cast<int>(spans[i].x) + spans[i].len);
    for (int x = from; x < to; ++x) {
      float &value = layer.at(x, row);
      value = value + c - value * c;
    }
  }
}

void render(FT_Library library, FT_Outline &outline, Coverage &layer) {
  FT_Raster_Params params{};
  params.flags = FT_RASTER_FLAG_AA | FT_RASTER_FLAG_DIRECT | FT_RASTER_FLAG_CLIP;
  params.gray_spans = unionSpans;
  params.user = &layer;
  params.clip_box = {0, 0, layer.width, layer.height};
  FT_Outline_Render(library, &outline, &params);
}

FT_Pos fixed(double pixels) { return static_cast<FT_Pos>(std::lround(pixels * kFixedOne)); }

std::vector<std::string> splitLines(const std::string &text) {
  std::vector<std::string> lines(1);
  for (const char c : text) {
    if (c == '\n')
      lines.emplace_back();
    else
      lines.back() += c;
  }
  return lines;
}

using clipping::PlacedGlyph;
using Face = CaptionRenderer::Face;

// The glyph's outline in font units scaled to pixels (thickened where its face is emboldened)
// and moved to (dx, dy) of the bitmap, as a FreeType outline owned by the caller
// (FT_Outline_Done); false when it has none. Glyph 0 stands for a character the font lacks and
// is never drawn, so no box takes its place.
bool placedOutline(const PlacedGlyph &glyph, double pointSize, double dx, double dy,
                   FT_Library library, FT_Outline &out) {
  FT_Face face = glyph.face->face;
  if (glyph.glyph == 0 || face->units_per_EM == 0 ||
      FT_Load_Glyph(face, glyph.glyph, FT_LOAD_NO_SCALE) != 0 ||
      face->glyph->format != FT_GLYPH_FORMAT_OUTLINE)
    return false;
  const FT_Outline &source = face->glyph->outline;
  if (source.n_points <= 0 || source.n_contours <= 0)
    return false;
  if (FT_Outline_New(library, static_cast<FT_UInt>(source.n_points), source.n_contours, &out) != 0)
    return false;
  const double scale = pointSize / face->units_per_EM;
  for (int i = 0; i < source.n_points; ++i) {
    out.points[i].x = fixed(dx + glyph.x + source.points[i].x * scale);
    out.points[i].y = fixed(dy + glyph.y + source.points[i].y * scale);
    out.tags[i] = source.tags[i];
  }
  std::copy(source.contours, source.contours + source.n_contours, out.contours);
  // Kept as the owner, so FT_Outline_Done frees what FT_Outline_New allocated.
  out.flags = (source.flags & ~FT_OUTLINE_OWNER) | FT_OUTLINE_OWNER;
  if (glyph.face->embolden) {
    const FT_Pos strength = fixed(pointSize * Face::emboldenShare);
    FT_Outline_EmboldenXY(&out, strength, strength);
  }
  return true;
}

// A colour glyph's picture: premultiplied BGRA rows from the top, the offset of its top-left
// corner from the glyph origin in the strike's pixels (y upwards), and the scale from the
// strike to the caption's size.
struct ColourPicture {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> bgra;
  double left = 0;
  double top = 0;
  double scale = 1;
};

// The strike to scale from: the smallest at least `pixelsPerEm` large, else the largest.
int strikeFor(FT_Face face, double pixelsPerEm) {
  int best = 0;
  for (int i = 1; i < face->num_fixed_sizes; ++i) {
    const double have = face->available_sizes[best].y_ppem / kFixedOne;
    const double other = face->available_sizes[i].y_ppem / kFixedOne;
    if (have < pixelsPerEm ? other > have : other >= pixelsPerEm && other < have)
      best = i;
  }
  return best;
}

// The glyph's colour picture (CBDT/CBLC or sbix); absent for glyph 0 and for faces or glyphs
// without one.
std::optional<ColourPicture> colourPicture(const PlacedGlyph &glyph, double pointSize) {
  if (glyph.glyph == 0 || !glyph.face->hasColourPictures())
    return std::nullopt;
  FT_Face face = glyph.face->face;
  const int strike = strikeFor(face, pointSize);
  if (FT_Select_Size(face, strike) != 0 || FT_Load_Glyph(face, glyph.glyph, FT_LOAD_COLOR) != 0)
    return std::nullopt;
  const FT_GlyphSlot slot = face->glyph;
  const FT_Bitmap &bitmap = slot->bitmap;
  const double pixelsPerEm = face->available_sizes[strike].y_ppem / kFixedOne;
  if (slot->format != FT_GLYPH_FORMAT_BITMAP || bitmap.pixel_mode != FT_PIXEL_MODE_BGRA ||
      bitmap.width == 0 || bitmap.rows == 0 || pixelsPerEm <= 0)
    return std::nullopt;
  ColourPicture picture;
  picture.width = static_cast<int>(bitmap.width);
  picture.height = static_cast<int>(bitmap.rows);
  picture.left = slot->bitmap_left;
  picture.top = slot->bitmap_top;
  picture.scale = pointSize / pixelsPerEm;
  const size_t row = static_cast<size_t>(picture.width) * 4;
  picture.bgra.resize(row * bitmap.rows);
  for (unsigned y = 0; y < bitmap.rows; ++y)
    std::copy_n(bitmap.buffer + static_cast<ptrdiff_t>(y) * bitmap.pitch, row,
                picture.bgra.begin() + static_cast<ptrdiff_t>(y * row));
  return picture;
}

// Premultiplied r, g, b, a floats a pixel, rows from the top.
struct Pixels {
  int width = 0;
  int height = 0;
  std::vector<float> values;
  Pixels(int w, int h) : width(w), height(h), values(static_cast<size_t>(w) * h * 4, 0.0f) {}
  float *at(int x, int y) { return &values[(static_cast<size_t>(y) * width + x) * 4]; }
};

// The picture's premultiplied colour at (u, v) in its own pixels, bilinear, transparent outside.
std::array<float, 4> sample(const ColourPicture &picture, double u, double v) {
  const double sx = u - 0.5, sy = v - 0.5;
  const int x0 = static_cast<int>(std::floor(sx)), y0 = static_cast<int>(std::floor(sy));
  const double fx = sx - x0, fy = sy - y0;
  std::array<float, 4> result{};
  for (int dy = 0; dy < 2; ++dy)
    for (int dx = 0; dx < 2; ++dx) {
      const int x = x0 + dx, y = y0 + dy;
      if (x < 0 || y < 0 || x >= picture.width || y >= picture.height)
        continue;
      const double weight = (dx ? fx : 1 - fx) * (dy ? fy : 1 - fy);
      const uint8_t *px = &picture.bgra[(static_cast<size_t>(y) * picture.width + x) * 4];
      for (int k = 0; k < 4; ++k) // BGRA to RGBA
        result[k] += static_cast<float>(weight * px[k == 3 ? 3 : 2 - k] / 255.0);
    }
  return result;
}

// The picture scaled with its top-left corner at (left, top) of `layer`, source-over. Each pixel
// averages n × n bilinear samples, n large enough that a shrunk picture skips no source pixel.
void drawPicture(const ColourPicture &picture, double left, double top, Pixels &layer) {
  const double wide = picture.width * picture.scale, high = picture.height * picture.scale;
  const int n = std::max(1, static_cast<int>(std::ceil(1 / picture.scale)));
  const int fromX = std::max(0, static_cast<int>(std::floor(left)));
  const int toX = std::min(layer.width, static_cast<int>(std::ceil(left + wide)));
  const int fromY = std::max(0, static_cast<int>(std::floor(top)));
  const int toY = std::min(layer.height, static_cast<int>(std::ceil(top + high)));
  for (int y = fromY; y < toY; ++y)
    for (int x = fromX; x < toX; ++x) {
      std::array<float, 4> sum{};
      for (int j = 0; j < n; ++j)
        for (int i = 0; i < n; ++i) {
          const auto s = sample(picture, (x + (i + 0.5) / n - left) / picture.scale,
                                (y + (j + 0.5) / n - top) / picture.scale);
          for (int k = 0; k < 4; ++k)
            sum[k] += s[k];
        }
      float *px = layer.at(x, y);
      const float alpha = sum[3] / static_cast<float>(n * n);
      for (int k = 0; k < 4; ++k)
        px[k] = sum[k] / static_cast<float>(n * n) + px[k] * (1 - alpha);
    }
}

// The region within `halfWidth` pixels of the outline (round joins and caps), unioned in.
void renderStroke(FT_Library library, FT_Stroker stroker, FT_Outline &outline, Coverage &layer) {
  if (FT_Stroker_ParseOutline(stroker, &outline, false) != 0)
    return;
  FT_UInt points = 0, contours = 0;
  if (FT_Stroker_GetCounts(stroker, &points, &contours) != 0 || points == 0)
    return;
  FT_Outline stroke{};
  if (FT_Outline_New(library, points, static_cast<FT_Int>(contours), &stroke) != 0)
    return;
  stroke.n_points = 0;
  stroke.n_contours = 0;
  FT_Stroker_Export(stroker, &stroke);
  render(library, stroke, layer);
  FT_Outline_Done(library, &stroke);
}

// The rectangles (left, bottom, width, height in bitmap pixels, y upwards) as one outline, so
// the rasterizer's non-zero winding fills their union once.
void renderRectangles(FT_Library library, const std::vector<std::array<double, 4>> &rectangles,
                      Coverage &layer) {
  if (rectangles.empty())
    return;
  FT_Outline outline{};
  const auto n = static_cast<FT_UInt>(rectangles.size());
  if (FT_Outline_New(library, 4 * n, static_cast<FT_Int>(n), &outline) != 0)
    return;
  for (FT_UInt i = 0; i < n; ++i) {
    const auto [x, y, w, h] = rectangles[i];
    const FT_Vector corners[4] = {{fixed(x), fixed(y)},
                                  {fixed(x), fixed(y + h)},
                                  {fixed(x + w), fixed(y + h)},
                                  {fixed(x + w), fixed(y)}};
    for (int k = 0; k < 4; ++k) {
      outline.points[4 * i + k] = corners[k];
      outline.tags[4 * i + k] = FT_CURVE_TAG_ON;
    }
    outline.contours[i] = static_cast<short>(4 * i + 3);
  }
  render(library, outline, layer);
  FT_Outline_Done(library, &outline);
}

// The layer moved down by `drop` rows and blurred with a Gaussian of standard deviation sigma.
Coverage shadowOf(const Coverage &source, int drop, double sigma) {
  Coverage moved(source.width, source.height);
  for (int y = 0; y + drop < source.height; ++y)
    if (y + drop >= 0)
      std::copy_n(source.values.begin() + static_cast<ptrdiff_t>(y) * source.width, source.width,
                  moved.values.begin() + static_cast<ptrdiff_t>(y + drop) * source.width);
  if (sigma <= 0)
    return moved;
  const int radius = static_cast<int>(std::ceil(kKernelSigmas * sigma));
  std::vector<float> kernel(2 * radius + 1);
  double sum = 0;
  for (int i = -radius; i <= radius; ++i)
    sum += kernel[i + radius] = static_cast<float>(std::exp(-(i * i) / (2 * sigma * sigma)));
  for (auto &k : kernel)
    k = static_cast<float>(k / sum);
  Coverage across(source.width, source.height);
  for (int y = 0; y < source.height; ++y)
    for (int x = 0; x < source.width; ++x) {
      float value = 0;
      for (int i = std::max(-radius, -x); i <= std::min(radius, source.width - 1 - x); ++i)
        value += kernel[i + radius] * moved.at(x + i, y);
      across.at(x, y) = value;
    }
  Coverage blurred(source.width, source.height);
  for (int y = 0; y < source.height; ++y)
    for (int x = 0; x < source.width; ++x) {
      float value = 0;
      for (int i = std::max(-radius, -y); i <= std::min(radius, source.height - 1 - y); ++i)
        value += kernel[i + radius] * across.at(x, y + i);
      blurred.at(x, y) = value;
    }
  return blurred;
}

// Source-over of a colour (straight r, g, b) at per-pixel alpha `alpha` × coverage.
void paint(std::vector<float> &canvas, const Coverage &layer, double r, double g, double b,
           double alpha) {
  for (size_t i = 0; i < layer.values.size(); ++i) {
    const double a = std::clamp(alpha * layer.values[i], 0.0, 1.0);
    if (a <= 0)
      continue;
    float *px = &canvas[4 * i];
    px[0] = static_cast<float>(r * a + px[0] * (1 - a));
    px[1] = static_cast<float>(g * a + px[1] * (1 - a));
    px[2] = static_cast<float>(b * a + px[2] * (1 - a));
    px[3] = static_cast<float>(a + px[3] * (1 - a));
  }
}

// What the glyphs of a cue leave on a canvas: the coverage of their fill and of their stroke,
// and their colour pictures (made on the first one).
struct GlyphLayers {
  Coverage fill;
  Coverage stroke;
  std::optional<Pixels> pictures;
  GlyphLayers(int w, int h) : fill(w, h), stroke(w, h) {}

  // Everything the glyphs cover, which the shadow falls from.
  Coverage ink() const {
    Coverage all = fill;
    for (size_t i = 0; i < all.values.size(); ++i) {
      float covered = stroke.values[i];
      if (pictures)
        covered = covered + pictures->values[4 * i + 3] - covered * pictures->values[4 * i + 3];
      all.values[i] = all.values[i] + covered - all.values[i] * covered;
    }
    return all;
  }
};

// A line's glyphs with their origins moved to (dx, dy) of the canvas (y upwards): colour
// pictures where the glyph has one, else the outline filled and, with a stroker, stroked.
void drawGlyphs(const std::vector<PlacedGlyph> &glyphs, double pointSize, double dx, double dy,
                FT_Library library, FT_Stroker stroker, GlyphLayers &layers) {
  for (const auto &glyph : glyphs) {
    if (const auto picture = colourPicture(glyph, pointSize)) {
      if (!layers.pictures)
        layers.pictures.emplace(layers.fill.width, layers.fill.height);
      drawPicture(*picture, dx + glyph.x + picture->left * picture->scale,
                  layers.fill.height - (dy + glyph.y + picture->top * picture->scale),
                  *layers.pictures);
      continue;
    }
    FT_Outline outline{};
    if (!placedOutline(glyph, pointSize, dx, dy, library, outline))
      continue;
    render(library, outline, layers.fill);
    if (stroker)
      renderStroke(library, stroker, outline, layers.stroke);
    FT_Outline_Done(library, &outline);
  }
}

// Source-over of the premultiplied pictures at `alpha`.
void paintPictures(std::vector<float> &canvas, const Pixels &pictures, double alpha) {
  for (size_t i = 0; i < canvas.size(); i += 4) {
    const float a = static_cast<float>(pictures.values[i + 3] * alpha);
    if (a <= 0)
      continue;
    for (int k = 0; k < 4; ++k)
      canvas[i + k] = static_cast<float>(pictures.values[i + k] * alpha) + canvas[i + k] * (1 - a);
  }
}

} // namespace

struct CaptionRenderer::Line {
  std::vector<PlacedGlyph> glyphs;
  double x = 0;
  double top = 0;
  double width = 0;
};

CaptionRenderer::CaptionRenderer(const CaptionFont &font, const CaptionFrame &frame,
                                 const CaptionStyle &style)
    : font_(Face::open(font.file.string(), font.index)), metrics_(font), frame_(frame),
      style_(style), pointSize_(frame.lineHeight * font.unitsPerEm / (font.ascent + font.descent)) {
  if (!font_)
    throw RunError("could not load the font " + font.file.string() + ".");
}

std::vector<CaptionRenderer::Line> CaptionRenderer::lines(const std::string &text) const {
  // Repairing keeps every newline, and gives the offsets of the glyphs their meaning.
  const auto texts = splitLines(repairUTF8(text));
  clipping::FallbackFonts fallback(metrics_.family, style_.weight);
  const double lh = frame_.lineHeight;
  const double blockTop = frame_.top(static_cast<int>(texts.size()), style_);
  const double pitch = lh + (style_.look == CaptionStyle::Look::box ? 2 * std::round(0.2 * lh) : 0);
  std::vector<Line> result;
  for (size_t i = 0; i < texts.size(); ++i) {
    clipping::ShapedLine shaped = clipping::shapeLine(texts[i], font_, fallback, pointSize_);
    Line line;
    line.glyphs = std::move(shaped.glyphs);
    line.width = shaped.width;
    switch (style_.align) {
    case CaptionStyle::Align::left:
      line.x = frame_.marginX;
      break;
    case CaptionStyle::Align::center:
      line.x = (frame_.width - line.width) / 2;
      break;
    case CaptionStyle::Align::right:
      line.x = frame_.width - frame_.marginX - line.width;
      break;
    }
    line.top = blockTop + pitch * static_cast<double>(i);
    result.push_back(std::move(line));
  }
  return result;
}

std::vector<CaptionRenderer::LinePlacement> CaptionRenderer::layout(const std::string &text) const {
  std::vector<LinePlacement> placements;
  for (const auto &line : lines(text)) {
    LinePlacement placement{line.x, line.top, line.width, {}};
    for (const auto &glyph : line.glyphs)
      placement.glyphs.push_back({glyph.offset, line.x + glyph.x, glyph.advance});
    placements.push_back(std::move(placement));
  }
  return placements;
}

std::optional<CaptionRenderer::Image> CaptionRenderer::image(const std::string &text) const {
  const auto laidOut = lines(text);
  const double lh = frame_.lineHeight;
  const LookParameters p = lookParameters(style_.look, lh);

  double minX = laidOut.front().x, maxX = laidOut.front().x + laidOut.front().width;
  for (const auto &line : laidOut) {
    minX = std::min(minX, line.x);
    maxX = std::max(maxX, line.x + line.width);
  }
  const double firstTop = laidOut.front().top, lastTop = laidOut.back().top;
  const double x0 = std::floor(minX - p.u);
  const double y0 = std::floor(firstTop - p.u);
  const double wide = std::ceil(maxX + p.u - (minX - p.u)) + 1;
  const double high = std::ceil(lastTop + lh + p.u + p.v - (firstTop - p.u)) + 1;
  const double pictureArea = static_cast<double>(frame_.width) * frame_.height;
  if (!std::isfinite(wide) || !std::isfinite(high) || !std::isfinite(x0) || !std::isfinite(y0) ||
      wide < 1 || high < 1 || wide > INT_MAX || high > INT_MAX ||
      wide * high > kMostCanvasAreas * pictureArea)
    return std::nullopt;
  const int W = static_cast<int>(wide), H = static_cast<int>(high);

  FT_Library library = font_->library;
  const double baseline = lh * metrics_.ascent / (metrics_.ascent + metrics_.descent);
  const bool stroked = style_.look != CaptionStyle::Look::box && p.t > 0;
  FT_Stroker stroker = nullptr;
  if (stroked) {
    if (FT_Stroker_New(library, &stroker) != 0)
      return std::nullopt;
    FT_Stroker_Set(stroker, fixed(p.t), FT_STROKER_LINECAP_ROUND, FT_STROKER_LINEJOIN_ROUND, 0);
  }
  GlyphLayers layers(W, H);
  std::vector<std::array<double, 4>> rectangles;
  for (const auto &line : laidOut) {
    const double dx = line.x - x0;
    const double dy = (y0 + H) - (line.top + baseline);
    drawGlyphs(line.glyphs, pointSize_, dx, dy, library, stroker, layers);
    rectangles.push_back(
        {line.x - p.t - x0, (y0 + H) - line.top - lh - p.t, line.width + 2 * p.t, lh + 2 * p.t});
  }
  if (stroker)
    FT_Stroker_Done(stroker);

  std::vector<float> canvas(static_cast<size_t>(W) * H * 4, 0.0f);
  switch (style_.look) {
  case CaptionStyle::Look::box: {
    Coverage box(W, H);
    renderRectangles(library, rectangles, box);
    paint(canvas, box, 0, 0, 0, kBoxAlpha);
    break;
  }
  case CaptionStyle::Look::outline:
    paint(canvas, layers.stroke, 0, 0, 0, 1);
    break;
  case CaptionStyle::Look::shadow:
    paint(canvas, shadowOf(layers.ink(), static_cast<int>(p.drop), p.blur / kBlurPerSigma), 0, 0, 0,
          kShadowAlpha);
    break;
  }
  const auto &color = style_.color;
  paint(canvas, layers.fill, color.r, color.g, color.b, color.a);
  if (layers.pictures)
    paintPictures(canvas, *layers.pictures, color.a);

  Image result;
  result.bitmap.width = W;
  result.bitmap.height = H;
  result.bitmap.pixels.resize(canvas.size());
  for (size_t i = 0; i < canvas.size(); ++i)
    result.bitmap.pixels[i] =
        static_cast<uint8_t>(std::lround(std::clamp(canvas[i], 0.0f, 1.0f) * 255));
  result.rect = {x0, frame_.height - (y0 + H), wide, high};
  return result;
}

} // namespace vkl
