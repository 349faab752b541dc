/*
 * Opens font files for both FreeType and HarfBuzz, and searches fontconfig's sorted fonts for one
 * that draws given characters. A search takes the list for emoji or for other text, tests
 * character sets in order and opens only fonts that fit, moving on when one fails to open. Each
 * list is sorted on first use, and both draw on one store of opened faces. Those faces are shared,
 * so they can outlive the object that found them.
 */
#include "VelkorClipping/Internal/CaptionFace.hpp"

#include <algorithm>
#include <utility>

namespace vkl {

// Also cleans up after a failed open, when some members are still null: HarfBuzz's destroy calls
// accept null. The face goes before the library, because closing the library would free its faces
// too.
CaptionRenderer::Face::~Face() {
  hb_font_destroy(hbFont);
  hb_face_destroy(hbFace);
  hb_blob_destroy(blob);
  if (face)
    FT_Done_Face(face);
  if (library)
    FT_Done_FreeType(library);
}

std::shared_ptr<const CaptionRenderer::Face> CaptionRenderer::Face::open(const std::string &file,
                                                                         int index, bool embolden) {
  // From here each early return drops the last reference, and the destructor releases whatever was
  // opened so far.
  auto loaded = std::make_shared<Face>();
  loaded->embolden = embolden;
  if (FT_Init_FreeType(&loaded->library) != 0)
    return nullptr;
  FT_Face probe = nullptr;
  // A negative index makes FreeType only examine the file, which is enough to learn its number of
  // faces.
  if (FT_New_Face(loaded->library, file.c_str(), -1, &probe) != 0)
    return nullptr;
  const long faces = probe->num_faces;
  FT_Done_Face(probe);
  // In a file of 4 faces, index 7 becomes 3 and index -2 becomes 0. HarfBuzz below must get this
  // same clamped index, or glyph numbers from shaping could belong to another face.
  const long face = std::max(0L, std::min(faces - 1, static_cast<long>(index)));
  if (FT_New_Face(loaded->library, file.c_str(), face, &loaded->face) != 0)
    return nullptr;
  // A face of colour pictures only (CBDT) has no outline units, only its strikes.
  if (FT_IS_SCALABLE(loaded->face) ? loaded->face->units_per_EM == 0 : !loaded->hasColourPictures())
    return nullptr;
  loaded->blob = hb_blob_create_from_file_or_fail(file.c_str());
  if (!loaded->blob)
    return nullptr;
  loaded->hbFace = hb_face_create(loaded->blob, static_cast<unsigned>(face));
  // The font keeps HarfBuzz's default scale, the units per em, which is why shaping multiplies
  // positions by point size over units per em.
  loaded->hbFont = hb_font_create(loaded->hbFace);
  // Shaping divides by this value.
  if (hb_face_get_upem(loaded->hbFace) == 0)
    return nullptr;
  return loaded;
}

namespace clipping {
namespace {

struct CharSetFree {
  void operator()(FcCharSet *s) const { FcCharSetDestroy(s); }
};
struct PatternFree {
  void operator()(FcPattern *p) const { FcPatternDestroy(p); }
};

// `has` is borrowed from the font's pattern and must not be destroyed here. A font that lists no
// character set never fits.
bool fits(FcPattern *font, FallbackFonts::Fit fit, const FcCharSet *wanted, char32_t first) {
  FcCharSet *has = nullptr;
  if (FcPatternGetCharSet(font, FC_CHARSET, 0, &has) != FcResultMatch)
    return false;
  switch (fit) {
  case FallbackFonts::Fit::colourAll: {
    FcBool colour = FcFalse;
    return FcPatternGetBool(font, FC_COLOR, 0, &colour) == FcResultMatch && colour &&
           FcCharSetIsSubset(wanted, has);
  }
  case FallbackFonts::Fit::all:
    return FcCharSetIsSubset(wanted, has);
  case FallbackFonts::Fit::first:
    return FcCharSetHasChar(has, first);
  }
  return false;
}

} // namespace

FallbackFonts::FallbackFonts(std::string family, int weight)
    : family_(std::move(family)), weight_(weight) {}

FallbackFonts::~FallbackFonts() {
  for (auto &sorted : sorts_) {
    if (!sorted)
      continue;
    if (sorted->fonts)
      FcFontSetDestroy(sorted->fonts);
    if (sorted->pattern)
      FcPatternDestroy(sorted->pattern);
  }
}

// Fonts covering the characters would come first with a character set in the request too, in
// the same order among themselves; without one, one sort serves every character of the layout.
FallbackFonts::Sorted &FallbackFonts::sorted(bool emoji) {
  auto &sorted = sorts_[emoji ? 1 : 0];
  if (sorted)
    return *sorted;
  // Filled before anything can fail, so a failed start of fontconfig is remembered as a null font
  // list and not tried again.
  sorted.emplace();
  if (!FcInit())
    return *sorted;
  sorted->pattern = FcPatternCreate();
  FcPatternAddString(sorted->pattern, FC_FAMILY,
                     reinterpret_cast<const FcChar8 *>(family_.c_str()));
  // The weight makes fontconfig sort a family's bold face first, or mark a regular face to be
  // emboldened where the family has none.
  FcPatternAddDouble(sorted->pattern, FC_WEIGHT, FcWeightFromOpenTypeDouble(weight_));
  if (emoji)
    FcPatternAddBool(sorted->pattern, FC_COLOR, FcTrue);
  // Both substitutions must precede the sort: the first applies the configuration's rules, the
  // second fills in what the request leaves open.
  FcConfigSubstitute(nullptr, sorted->pattern, FcMatchPattern);
  FcDefaultSubstitute(sorted->pattern);
  FcResult result = FcResultNoMatch;
  // Trimming is off because it would drop fonts that add no new characters, though one of them may
  // be the only font that draws a whole cluster or has it in colour.
  sorted->fonts = FcFontSort(nullptr, sorted->pattern, FcFalse, nullptr, &result);
  return *sorted;
}

std::shared_ptr<const CaptionRenderer::Face> FallbackFonts::open(Sorted &sorted, int font) {
  if (const auto known = sorted.opened.find(font); known != sorted.opened.end())
    return known->second;
  // Inserts a null entry first, so a font that fails below is not prepared again for later
  // characters.
  auto &opened = sorted.opened[font];
  std::unique_ptr<FcPattern, PatternFree> prepared(
      FcFontRenderPrepare(nullptr, sorted.pattern, sorted.fonts->fonts[font]));
  // Points into `prepared`, which must live until the face has been opened.
  FcChar8 *file = nullptr;
  if (!prepared || FcPatternGetString(prepared.get(), FC_FILE, 0, &file) != FcResultMatch)
    return opened;
  int index = 0;
  FcPatternGetInteger(prepared.get(), FC_INDEX, 0, &index);
  // The high bits of the index name an instance of a variable font; the face is the low ones.
  index &= 0xFFFF;
  FcBool embolden = FcFalse;
  FcPatternGetBool(prepared.get(), FC_EMBOLDEN, 0, &embolden);
  // Both lists can name the same file. Sharing one face saves opening it twice and lets
  // neighbouring characters be shaped together, since items are split by face pointer.
  auto &face = faces_[{reinterpret_cast<const char *>(file), index, embolden == FcTrue}];
  if (!face)
    face = CaptionRenderer::Face::open(reinterpret_cast<const char *>(file), index,
                                       embolden == FcTrue);
  return opened = face;
}

std::shared_ptr<const CaptionRenderer::Face> FallbackFonts::find(const std::u32string &characters,
                                                                 bool emoji, Fit fit) {
  Sorted &fonts = sorted(emoji);
  if (characters.empty() || !fonts.fonts)
    return nullptr;
  std::unique_ptr<FcCharSet, CharSetFree> wanted(FcCharSetCreate());
  for (const char32_t c : characters)
    FcCharSetAddChar(wanted.get(), c);
  // Character sets are compared before any file is opened, so unsuitable fonts cost little.
  for (int i = 0; i < fonts.fonts->nfont; ++i)
    if (fits(fonts.fonts->fonts[i], fit, wanted.get(), characters.front()))
      if (auto face = open(fonts, i))
        return face;
  return nullptr;
}

} // namespace clipping
} // namespace vkl
