#include "VelkorClipping/Internal/CaptionShaping.hpp"

#include "VelkorCLI/Terminal/TextLayout.hpp"

#include "PlatformSupport/UTF8.hpp"

#include <unicode/ubidi.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/uscript.h>

#include <algorithm>
#include <string>

namespace vkl::clipping {
namespace {

using Face = CaptionRenderer::Face;
using FacePointer = std::shared_ptr<const Face>;

constexpr char32_t kTextPresentation = 0xFE0E;
constexpr char32_t kEmojiPresentation = 0xFE0F;

// A character of the line: its bytes, where it starts in UTF-16 (for the bidirectional levels),
// the code points a font must have to draw it, and its script.
struct Cluster {
  std::size_t start = 0;
  std::size_t end = 0;
  int32_t utf16 = 0;
  std::u32string needed;
  bool emoji = false;
  UScriptCode script = USCRIPT_COMMON;
  FacePointer face;
  UBiDiLevel level = 0;
};

// Default-ignorable code points (joiners, variation selectors) and controls are never drawn, so
// fonts need not have them.
bool needsGlyph(char32_t c) {
  return !u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_DEFAULT_IGNORABLE_CODE_POINT) &&
         u_charType(static_cast<UChar32>(c)) != U_CONTROL_CHAR;
}

// Emoji presentation: asked for by U+FE0F or a skin tone, or the default of the first code
// point, unless U+FE0E asks for text.
bool asksForEmoji(const std::u32string &codePoints) {
  bool emoji =
      u_hasBinaryProperty(static_cast<UChar32>(codePoints.front()), UCHAR_EMOJI_PRESENTATION);
  for (const char32_t c : codePoints) {
    if (c == kTextPresentation)
      return false;
    emoji = emoji || c == kEmojiPresentation ||
            u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_EMOJI_MODIFIER);
  }
  return emoji;
}

std::vector<Cluster> clustersOf(std::string_view line) {
  std::vector<Cluster> clusters;
  int32_t utf16 = 0;
  for (const std::string_view character : characters(line)) {
    Cluster cluster;
    cluster.start = static_cast<std::size_t>(character.data() - line.data());
    cluster.end = cluster.start + character.size();
    cluster.utf16 = utf16;
    std::u32string codePoints;
    const auto *p = reinterpret_cast<const unsigned char *>(character.data());
    const auto *stop = p + character.size();
    while (p < stop) {
      const char32_t c = nextScalar(p);
      utf16 += c >= 0x10000 ? 2 : 1;
      codePoints += c;
      if (needsGlyph(c))
        cluster.needed += c;
      UErrorCode status = U_ZERO_ERROR;
      const UScriptCode script = uscript_getScript(static_cast<UChar32>(c), &status);
      if (cluster.script == USCRIPT_COMMON && U_SUCCESS(status) && script > USCRIPT_INHERITED)
        cluster.script = script;
    }
    cluster.emoji = !codePoints.empty() && asksForEmoji(codePoints);
    clusters.push_back(std::move(cluster));
  }
  return clusters;
}

// The primary font when it draws the whole character (and, for an emoji, has colour glyphs),
// else the best fallback; the primary again when nothing draws it.
FacePointer faceFor(const Cluster &cluster, const FacePointer &primary, const FacePointer &previous,
                    FallbackFonts &fallback) {
  const std::u32string &needed = cluster.needed;
  if (needed.empty())
    return previous ? previous : primary;
  const bool primaryDrawsAll =
      std::all_of(needed.begin(), needed.end(), [&](char32_t c) { return primary->draws(c); });
  using Fit = FallbackFonts::Fit;
  if (cluster.emoji) {
    if (primaryDrawsAll && primary->hasColourPictures())
      return primary;
    if (auto colour = fallback.find(needed, true, Fit::colourAll))
      return colour;
  }
  if (primaryDrawsAll)
    return primary;
  if (auto whole = fallback.find(needed, cluster.emoji, Fit::all))
    return whole;
  if (primary->draws(needed.front()))
    return primary;
  if (auto part = fallback.find(needed, cluster.emoji, Fit::first))
    return part;
  return primary;
}

// Characters of no script of their own (digits, spaces, punctuation) take the script before
// them, or the first one after them at the start of the line.
void resolveCommonScripts(std::vector<Cluster> &clusters) {
  UScriptCode last = USCRIPT_COMMON;
  for (auto &cluster : clusters) {
    if (cluster.script == USCRIPT_COMMON)
      cluster.script = last;
    else
      last = cluster.script;
  }
  UScriptCode next = USCRIPT_COMMON;
  for (auto it = clusters.rbegin(); it != clusters.rend(); ++it) {
    if (it->script == USCRIPT_COMMON)
      it->script = next;
    else
      next = it->script;
  }
}

struct BidiFree {
  void operator()(UBiDi *bidi) const { ubidi_close(bidi); }
};

// The embedding level of each character; all 0 (left to right) when ICU cannot compute them.
void setLevels(std::string_view line, std::vector<Cluster> &clusters) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::UnicodeString text = icu::UnicodeString::fromUTF8(
      icu::StringPiece(line.data(), static_cast<int32_t>(line.size())));
  std::unique_ptr<UBiDi, BidiFree> bidi(ubidi_openSized(text.length(), 0, &status));
  if (U_SUCCESS(status))
    ubidi_setPara(bidi.get(), text.getBuffer(), text.length(), UBIDI_DEFAULT_LTR, nullptr, &status);
  if (U_FAILURE(status))
    return;
  for (auto &cluster : clusters)
    cluster.level = ubidi_getLevelAt(bidi.get(), cluster.utf16);
}

// A stretch of characters that one font shapes in one direction and script.
struct Item {
  std::size_t start = 0;
  std::size_t end = 0;
  FacePointer face;
  UBiDiLevel level = 0;
  UScriptCode script = USCRIPT_COMMON;
};

std::vector<Item> itemsOf(const std::vector<Cluster> &clusters) {
  std::vector<Item> items;
  for (const auto &cluster : clusters) {
    if (!items.empty() && items.back().face == cluster.face &&
        items.back().level == cluster.level && items.back().script == cluster.script) {
      items.back().end = cluster.end;
      continue;
    }
    items.push_back({cluster.start, cluster.end, cluster.face, cluster.level, cluster.script});
  }
  return items;
}

struct BufferFree {
  void operator()(hb_buffer_t *buffer) const { hb_buffer_destroy(buffer); }
};

// The item's glyphs, left to right, from pen x `pen`; returns the pen after them.
double shapeItem(std::string_view line, const Item &item, double pointSize, double pen,
                 std::vector<PlacedGlyph> &glyphs) {
  std::unique_ptr<hb_buffer_t, BufferFree> buffer(hb_buffer_create());
  hb_buffer_add_utf8(buffer.get(), line.data(), static_cast<int>(line.size()),
                     static_cast<unsigned>(item.start), static_cast<int>(item.end - item.start));
  hb_buffer_set_direction(buffer.get(), item.level & 1 ? HB_DIRECTION_RTL : HB_DIRECTION_LTR);
  if (item.script > USCRIPT_INHERITED)
    if (const char *tag = uscript_getShortName(item.script))
      hb_buffer_set_script(buffer.get(), hb_script_from_string(tag, -1));
  hb_buffer_guess_segment_properties(buffer.get());
  const Face &face = *item.face;
  hb_shape(face.hbFont, buffer.get(), nullptr, 0);
  unsigned count = 0;
  const hb_glyph_info_t *infos = hb_buffer_get_glyph_infos(buffer.get(), &count);
  const hb_glyph_position_t *positions = hb_buffer_get_glyph_positions(buffer.get(), &count);
  const double scale = pointSize / hb_face_get_upem(face.hbFace);
  const double bolder = face.embolden ? pointSize * Face::emboldenShare : 0;
  for (unsigned i = 0; i < count; ++i) {
    const double advance =
        positions[i].x_advance * scale + (positions[i].x_advance != 0 ? bolder : 0);
    glyphs.push_back({item.face, infos[i].codepoint, pen + positions[i].x_offset * scale,
                      positions[i].y_offset * scale, advance, infos[i].cluster});
    pen += advance;
  }
  return pen;
}

} // namespace

ShapedLine shapeLine(std::string_view line, const FacePointer &primary, FallbackFonts &fallback,
                     double pointSize) {
  auto clusters = clustersOf(line);
  FacePointer previous;
  for (auto &cluster : clusters)
    previous = cluster.face = faceFor(cluster, primary, previous, fallback);
  resolveCommonScripts(clusters);
  setLevels(line, clusters);
  const auto items = itemsOf(clusters);

  std::vector<UBiDiLevel> levels;
  for (const auto &item : items)
    levels.push_back(item.level);
  std::vector<int32_t> visual(items.size());
  for (std::size_t i = 0; i < visual.size(); ++i)
    visual[i] = static_cast<int32_t>(i);
  if (!items.empty())
    ubidi_reorderVisual(levels.data(), static_cast<int32_t>(levels.size()), visual.data());

  ShapedLine shaped;
  double pen = 0;
  for (const int32_t logical : visual)
    pen = shapeItem(line, items[static_cast<std::size_t>(logical)], pointSize, pen, shaped.glyphs);
  shaped.width = pen;
  return shaped;
}

} // namespace vkl::clipping
