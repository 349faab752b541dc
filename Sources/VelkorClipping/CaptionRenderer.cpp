#include "VelkorClipping/CaptionRenderer.hpp"

#include "VelkorCLI/RunError.hpp"

#include "PlatformSupport/UTF8.hpp"

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H
#include FT_STROKER_H
#include <harfbuzz/hb.h>
#include <unicode/uchar.h>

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

// Code points drawn with whatever font draws the character before them.
bool joinsPrevious(char32_t c) {
  const auto type = u_charType(static_cast<UChar32>(c));
  return type == U_NON_SPACING_MARK || type == U_ENCLOSING_MARK ||
         type == U_COMBINING_SPACING_MARK || c == 0x200D || c == 0x200C ||
         (c >= 0xFE00 && c <= 0xFE0F) || (c >= 0xE0100 && c <= 0xE01EF);
}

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

struct PatternFree {
  void operator()(FcPattern *p) const { FcPatternDestroy(p); }
};
struct FontSetFree {
  void operator()(FcFontSet *s) const { FcFontSetDestroy(s); }
};
struct CharSetFree {
  void operator()(FcCharSet *s) const { FcCharSetDestroy(s); }
};

} // namespace

// A font file's face, loaded for outlines (FreeType) and shaping (HarfBuzz).
struct CaptionRenderer::Face {
  FT_Library library = nullptr;
  FT_Face face = nullptr;
  hb_blob_t *blob = nullptr;
  hb_face_t *hbFace = nullptr;
  hb_font_t *hbFont = nullptr;

  Face() = default;
  Face(const Face &) = delete;
  Face &operator=(const Face &) = delete;
  ~Face() {
    hb_font_destroy(hbFont);
    hb_face_destroy(hbFace);
    hb_blob_destroy(blob);
    if (face)
      FT_Done_Face(face);
    if (library)
      FT_Done_FreeType(library);
  }

  // Face min(faces − 1, index) of `file`, or null when FreeType or HarfBuzz cannot open it.
  static std::shared_ptr<const Face> open(const std::string &file, int index) {
    auto loaded = std::make_shared<Face>();
    if (FT_Init_FreeType(&loaded->library) != 0)
      return nullptr;
    FT_Face probe = nullptr;
    if (FT_New_Face(loaded->library, file.c_str(), -1, &probe) != 0)
      return nullptr;
    const long faces = probe->num_faces;
    FT_Done_Face(probe);
    const long face = std::max(0L, std::min(faces - 1, static_cast<long>(index)));
    if (FT_New_Face(loaded->library, file.c_str(), face, &loaded->face) != 0 ||
        loaded->face->units_per_EM == 0)
      return nullptr;
    loaded->blob = hb_blob_create_from_file_or_fail(file.c_str());
    if (!loaded->blob)
      return nullptr;
    loaded->hbFace = hb_face_create(loaded->blob, static_cast<unsigned>(face));
    loaded->hbFont = hb_font_create(loaded->hbFace);
    if (hb_face_get_upem(loaded->hbFace) == 0)
      return nullptr;
    return loaded;
  }

  bool draws(char32_t c) const { return FT_Get_Char_Index(face, c) != 0; }
};

namespace {

using Face = CaptionRenderer::Face;

// A glyph of a line: its face, glyph id and origin in pixels from the line's left end on the
// baseline, y upwards.
struct PlacedGlyph {
  std::shared_ptr<const Face> face;
  unsigned glyph = 0;
  double x = 0;
  double y = 0;
};

// The installed font fontconfig sorts first for `characters`: the first that draws all of
// them, else the first that draws the first one. Null when none does.
std::shared_ptr<const Face> substitute(const std::u32string &characters,
                                       const std::string &family) {
  if (characters.empty() || !FcInit())
    return nullptr;
  std::unique_ptr<FcCharSet, CharSetFree> wanted(FcCharSetCreate());
  for (const char32_t c : characters)
    FcCharSetAddChar(wanted.get(), c);
  std::unique_ptr<FcPattern, PatternFree> pattern(FcPatternCreate());
  FcPatternAddString(pattern.get(), FC_FAMILY, reinterpret_cast<const FcChar8 *>(family.c_str()));
  FcPatternAddCharSet(pattern.get(), FC_CHARSET, wanted.get());
  FcConfigSubstitute(nullptr, pattern.get(), FcMatchPattern);
  FcDefaultSubstitute(pattern.get());
  FcResult result = FcResultNoMatch;
  std::unique_ptr<FcFontSet, FontSetFree> sorted(
      FcFontSort(nullptr, pattern.get(), FcTrue, nullptr, &result));
  if (!sorted)
    return nullptr;
  FcPattern *chosen = nullptr;
  for (int pass = 0; pass < 2 && !chosen; ++pass) {
    for (int i = 0; i < sorted->nfont && !chosen; ++i) {
      FcCharSet *has = nullptr;
      if (FcPatternGetCharSet(sorted->fonts[i], FC_CHARSET, 0, &has) != FcResultMatch)
        continue;
      const bool fits = pass == 0 ? FcCharSetIsSubset(wanted.get(), has)
                                  : FcCharSetHasChar(has, characters.front());
      if (fits)
        chosen = sorted->fonts[i];
    }
  }
  FcChar8 *file = nullptr;
  int index = 0;
  if (!chosen || FcPatternGetString(chosen, FC_FILE, 0, &file) != FcResultMatch)
    return nullptr;
  FcPatternGetInteger(chosen, FC_INDEX, 0, &index);
  return Face::open(reinterpret_cast<const char *>(file), index & 0xFFFF);
}

// Shapes bytes [start, end) of `line` with `face`, appending its glyphs from pen x `pen`;
// returns the pen after the run.
double shapeRun(const std::shared_ptr<const Face> &face, const std::string &line, size_t start,
                size_t end, double pointSize, double pen, std::vector<PlacedGlyph> &glyphs) {
  hb_buffer_t *buffer = hb_buffer_create();
  hb_buffer_add_utf8(buffer, line.data(), static_cast<int>(line.size()),
                     static_cast<unsigned>(start), static_cast<int>(end - start));
  hb_buffer_guess_segment_properties(buffer);
  hb_shape(face->hbFont, buffer, nullptr, 0);
  unsigned count = 0;
  const hb_glyph_info_t *infos = hb_buffer_get_glyph_infos(buffer, &count);
  const hb_glyph_position_t *positions = hb_buffer_get_glyph_positions(buffer, &count);
  const double scale = pointSize / hb_face_get_upem(face->hbFace);
  for (unsigned i = 0; i < count; ++i) {
    glyphs.push_back({face, infos[i].codepoint, pen + positions[i].x_offset * scale,
                      positions[i].y_offset * scale});
    pen += positions[i].x_advance * scale;
  }
  hb_buffer_destroy(buffer);
  return pen;
}

struct ShapedLine {
  std::vector<PlacedGlyph> glyphs;
  double width = 0;
};

// The line cut into runs by whether the face draws their characters; the runs it lacks are
// shaped with a substitute where one exists.
ShapedLine shape(const std::shared_ptr<const Face> &primary, const std::string &family,
                 const std::string &rawLine, double pointSize) {
  const std::string line = repairUTF8(rawLine);
  struct Run {
    size_t start, end;
    bool drawn;
    std::u32string characters;
  };
  std::vector<Run> runs;
  const auto *p = reinterpret_cast<const unsigned char *>(line.data());
  const auto *begin = p;
  const auto *stop = p + line.size();
  while (p < stop) {
    const size_t at = static_cast<size_t>(p - begin);
    const char32_t c = nextScalar(p);
    const size_t after = static_cast<size_t>(p - begin);
    const bool drawn =
        runs.empty() || !joinsPrevious(c) ? primary->draws(c) || c < 0x20 : runs.back().drawn;
    if (runs.empty() || runs.back().drawn != drawn)
      runs.push_back({at, after, drawn, {}});
    runs.back().end = after;
    runs.back().characters += c;
  }
  ShapedLine shaped;
  double pen = 0;
  for (const auto &run : runs) {
    std::shared_ptr<const Face> face = primary;
    if (!run.drawn)
      if (auto other = substitute(run.characters, family))
        face = other;
    pen = shapeRun(face, line, run.start, run.end, pointSize, pen, shaped.glyphs);
  }
  shaped.width = pen;
  return shaped;
}

// The glyph's outline in font units scaled to pixels and moved to (dx, dy) of the bitmap, as a
// FreeType outline owned by the caller (FT_Outline_Done); false when it has none.
bool placedOutline(const PlacedGlyph &glyph, double pointSize, double dx, double dy,
                   FT_Library library, FT_Outline &out) {
  FT_Face face = glyph.face->face;
  if (FT_Load_Glyph(face, glyph.glyph, FT_LOAD_NO_SCALE) != 0 ||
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
  return true;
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
  const auto texts = splitLines(text);
  const double lh = frame_.lineHeight;
  const double blockTop = frame_.top(static_cast<int>(texts.size()), style_);
  const double pitch = lh + (style_.look == CaptionStyle::Look::box ? 2 * std::round(0.2 * lh) : 0);
  std::vector<Line> result;
  for (size_t i = 0; i < texts.size(); ++i) {
    ShapedLine shaped = shape(font_, metrics_.family, texts[i], pointSize_);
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
  for (const auto &line : lines(text))
    placements.push_back({line.x, line.top, line.width});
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
  Coverage fill(W, H), stroke(W, H), box(W, H);
  std::vector<std::array<double, 4>> rectangles;
  for (const auto &line : laidOut) {
    const double dx = line.x - x0;
    const double dy = (y0 + H) - (line.top + baseline);
    for (const auto &glyph : line.glyphs) {
      FT_Outline outline{};
      if (!placedOutline(glyph, pointSize_, dx, dy, library, outline))
        continue;
      render(library, outline, fill);
      if (stroked)
        renderStroke(library, stroker, outline, stroke);
      FT_Outline_Done(library, &outline);
    }
    rectangles.push_back(
        {line.x - p.t - x0, (y0 + H) - line.top - lh - p.t, line.width + 2 * p.t, lh + 2 * p.t});
  }
  if (stroker)
    FT_Stroker_Done(stroker);

  std::vector<float> canvas(static_cast<size_t>(W) * H * 4, 0.0f);
  switch (style_.look) {
  case CaptionStyle::Look::box:
    renderRectangles(library, rectangles, box);
    paint(canvas, box, 0, 0, 0, kBoxAlpha);
    break;
  case CaptionStyle::Look::outline:
    paint(canvas, stroke, 0, 0, 0, 1);
    break;
  case CaptionStyle::Look::shadow: {
    Coverage ink = fill;
    for (size_t i = 0; i < ink.values.size(); ++i)
      ink.values[i] = ink.values[i] + stroke.values[i] - ink.values[i] * stroke.values[i];
    paint(canvas, shadowOf(ink, static_cast<int>(p.drop), p.blur / kBlurPerSigma), 0, 0, 0,
          kShadowAlpha);
    break;
  }
  }
  const auto &color = style_.color;
  paint(canvas, fill, color.r, color.g, color.b, color.a);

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
