#pragma once

#include "VelkorClipping/CaptionRenderer.hpp"

#include <ft2build.h>
#include FT_FREETYPE_H
#include <fontconfig/fontconfig.h>
#include <harfbuzz/hb.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>

namespace vkl {

// A font file's face, loaded for outlines and colour pictures (FreeType) and shaping
// (HarfBuzz). `embolden` asks for outlines thickened by `emboldenShare` of the em, where
// fontconfig offers a regular face for a bold request. One thread at a time per face.
struct CaptionRenderer::Face {
  FT_Library library = nullptr;
  FT_Face face = nullptr;
  hb_blob_t *blob = nullptr;
  hb_face_t *hbFace = nullptr;
  hb_font_t *hbFont = nullptr;
  bool embolden = false;

  // FreeType's synthetic bold: strokes a 24th of the em wider, advances as much longer.
  static constexpr double emboldenShare = 1.0 / 24;

  Face() = default;
  Face(const Face &) = delete;
  Face &operator=(const Face &) = delete;
  ~Face();

  // Face min(faces − 1, index) of `file`, or null when FreeType or HarfBuzz cannot open it.
  static std::shared_ptr<const Face> open(const std::string &file, int index,
                                          bool embolden = false);

  bool draws(char32_t c) const { return FT_Get_Char_Index(face, c) != 0; }
  // Colour glyphs come as pictures from fixed-size strikes (CBDT/CBLC, sbix).
  bool hasColourPictures() const { return FT_HAS_COLOR(face) && FT_HAS_FIXED_SIZES(face); }
};

namespace clipping {

// The installed fonts that draw what the caption font lacks, in the order fontconfig sorts them
// for the caption's family and weight (colour fonts first for emoji). Sorted once per object
// (one layout), with the faces opened from it kept as long; one thread at a time.
class FallbackFonts {
public:
  FallbackFonts(std::string family, int weight);
  ~FallbackFonts();
  FallbackFonts(const FallbackFonts &) = delete;
  FallbackFonts &operator=(const FallbackFonts &) = delete;

  enum class Fit {
    colourAll, // a font with colour glyphs that draws every character
    all,       // any font that draws every character
    first,     // any font that draws the first character
  };
  // The first font in fontconfig's order for `emoji` that fits `characters` (not empty) as
  // `fit` asks; null when none does.
  std::shared_ptr<const CaptionRenderer::Face> find(const std::u32string &characters, bool emoji,
                                                    Fit fit);

private:
  struct Sorted {
    FcPattern *pattern = nullptr; // the request, substituted as fontconfig matches it
    FcFontSet *fonts = nullptr;
    // By position in `fonts`; null where the file could not be opened.
    std::map<int, std::shared_ptr<const CaptionRenderer::Face>> opened;
  };
  Sorted &sorted(bool emoji);
  std::shared_ptr<const CaptionRenderer::Face> open(Sorted &sorted, int font);

  std::string family_;
  int weight_;
  std::optional<Sorted> sorts_[2];
  std::map<std::tuple<std::string, int, bool>, std::shared_ptr<const CaptionRenderer::Face>> faces_;
};

} // namespace clipping
} // namespace vkl
