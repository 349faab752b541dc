// The stubs forward every argument (pointers, integers, doubles) and the result, open only the
// library a function lives in, and do so on its first call.
#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H
#include FT_STROKER_H
#include <harfbuzz/hb.h>

#include <gtest/gtest.h>

#include <link.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// Whether a shared object whose file name starts with `prefix` is in the process.
bool loaded(const char *prefix) {
  struct Search {
    const char *prefix;
    bool found = false;
  } search{prefix};
  dl_iterate_phdr(
      [](dl_phdr_info *info, std::size_t, void *data) {
        auto *s = static_cast<Search *>(data);
        const char *slash = std::strrchr(info->dlpi_name, '/');
        const char *file = slash ? slash + 1 : info->dlpi_name;
        if (std::strncmp(file, s->prefix, std::strlen(s->prefix)) == 0)
          s->found = true;
        return 0;
      },
      &search);
  return search.found;
}

// The file of a font fontconfig matches for `family`, or "" when it has none.
std::string fontFile(const char *family) {
  if (FcInit() != FcTrue)
    return "";
  FcPattern *pattern = FcPatternCreate();
  FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8 *>(family));
  FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
  FcDefaultSubstitute(pattern);
  FcResult result = FcResultNoMatch;
  FcPattern *match = FcFontMatch(nullptr, pattern, &result);
  FcPatternDestroy(pattern);
  std::string file;
  FcChar8 *path = nullptr;
  if (match != nullptr && FcPatternGetString(match, FC_FILE, 0, &path) == FcResultMatch)
    file = reinterpret_cast<const char *>(path);
  if (match != nullptr)
    FcPatternDestroy(match);
  return file;
}

// Runs first (tests run in the order they are written): nothing has called into any of the three.
TEST(FontLoaderTests, OpensALibraryOnlyAtTheFirstCallOfOneOfItsFunctions) {
  EXPECT_FALSE(loaded("libfreetype.so"));
  EXPECT_FALSE(loaded("libharfbuzz.so"));
  EXPECT_FALSE(loaded("libfontconfig.so"));
  FT_Library library = nullptr;
  ASSERT_EQ(FT_Init_FreeType(&library), 0);
  EXPECT_NE(library, nullptr);
  EXPECT_TRUE(loaded("libfreetype.so"));
  EXPECT_FALSE(loaded("libharfbuzz.so")) << "FreeType does not need HarfBuzz";
  EXPECT_FALSE(loaded("libfontconfig.so")) << "FreeType does not need fontconfig";
  EXPECT_EQ(FT_Done_FreeType(library), 0);

  hb_buffer_t *buffer = hb_buffer_create();
  EXPECT_TRUE(loaded("libharfbuzz.so"));
  EXPECT_FALSE(loaded("libfontconfig.so")) << "HarfBuzz does not need fontconfig";
  hb_buffer_destroy(buffer);
}

TEST(FontLoaderTests, ForwardsArgumentsAndResultsOnTheFirstAndLaterCalls) {
  FT_Library library = nullptr;
  ASSERT_EQ(FT_Init_FreeType(&library), 0);
  for (int call = 0; call < 2; ++call) {
    SCOPED_TRACE(call == 0 ? "first call" : "later call");
    // Doubles in and out (floating-point registers).
    EXPECT_EQ(FcWeightFromOpenTypeDouble(400.0), double{FC_WEIGHT_REGULAR});
    EXPECT_EQ(FcWeightFromOpenTypeDouble(700.0), double{FC_WEIGHT_BOLD});
    // Integers in, a structure filled in through a pointer.
    FT_Outline outline{};
    ASSERT_EQ(FT_Outline_New(library, 5, 2, &outline), 0);
    EXPECT_EQ(outline.n_points, 5);
    EXPECT_EQ(outline.n_contours, 2);
    EXPECT_NE(outline.points, nullptr);
    EXPECT_EQ(FT_Outline_Done(library, &outline), 0);
    // A failure is the library's own result, passed through unchanged.
    EXPECT_EQ(FT_Outline_New(nullptr, 5, 2, &outline), FT_Err_Invalid_Library_Handle);
    EXPECT_EQ(hb_blob_create_from_file_or_fail("/nonexistent/font.ttf"), nullptr);
    // Five arguments, and the text they describe read back.
    hb_buffer_t *buffer = hb_buffer_create();
    hb_buffer_add_utf8(buffer, "xxAVxx", 6, 2, 2);
    unsigned int count = 0;
    hb_glyph_info_t *infos = hb_buffer_get_glyph_infos(buffer, &count);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(infos[0].codepoint, hb_codepoint_t{'A'});
    EXPECT_EQ(infos[1].codepoint, hb_codepoint_t{'V'});
    EXPECT_EQ(infos[0].cluster, 2u);
    hb_buffer_destroy(buffer);
    // Character sets made, filled and compared across calls.
    FcCharSet *small = FcCharSetCreate();
    FcCharSet *large = FcCharSetCreate();
    EXPECT_EQ(FcCharSetAddChar(small, 'a'), FcTrue);
    EXPECT_EQ(FcCharSetAddChar(large, 'a'), FcTrue);
    EXPECT_EQ(FcCharSetAddChar(large, 0x1F600), FcTrue);
    EXPECT_EQ(FcCharSetHasChar(large, 0x1F600), FcTrue);
    EXPECT_EQ(FcCharSetHasChar(small, 0x1F600), FcFalse);
    EXPECT_EQ(FcCharSetIsSubset(small, large), FcTrue);
    EXPECT_EQ(FcCharSetIsSubset(large, small), FcFalse);
    FcCharSetDestroy(small);
    FcCharSetDestroy(large);
  }
  EXPECT_EQ(FT_Done_FreeType(library), 0);
}

TEST(FontLoaderTests, ShapesWithAFontFoundThroughAllThreeLibraries) {
  const std::string file = fontFile("DejaVu Sans");
  if (file.empty())
    GTEST_SKIP() << "fontconfig finds no font on this machine";
  FT_Library library = nullptr;
  ASSERT_EQ(FT_Init_FreeType(&library), 0);
  FT_Face face = nullptr;
  ASSERT_EQ(FT_New_Face(library, file.c_str(), 0, &face), 0) << file;
  hb_blob_t *blob = hb_blob_create_from_file_or_fail(file.c_str());
  ASSERT_NE(blob, nullptr) << file;
  hb_face_t *hbFace = hb_face_create(blob, 0);
  EXPECT_EQ(hb_face_get_upem(hbFace), static_cast<unsigned int>(face->units_per_EM));
  hb_font_t *font = hb_font_create(hbFace);
  hb_buffer_t *buffer = hb_buffer_create();
  hb_buffer_add_utf8(buffer, "Hi", -1, 0, -1);
  hb_buffer_guess_segment_properties(buffer);
  hb_shape(font, buffer, nullptr, 0);
  unsigned int count = 0;
  const hb_glyph_info_t *infos = hb_buffer_get_glyph_infos(buffer, &count);
  const hb_glyph_position_t *positions = hb_buffer_get_glyph_positions(buffer, &count);
  ASSERT_EQ(count, 2u);
  // HarfBuzz's glyphs are FreeType's glyphs for the same characters, and they have widths.
  EXPECT_EQ(infos[0].codepoint, FT_Get_Char_Index(face, 'H'));
  EXPECT_EQ(infos[1].codepoint, FT_Get_Char_Index(face, 'i'));
  EXPECT_NE(infos[0].codepoint, 0u);
  EXPECT_GT(positions[0].x_advance, 0);
  ASSERT_EQ(FT_Load_Glyph(face, infos[0].codepoint, FT_LOAD_NO_SCALE), 0);
  EXPECT_EQ(face->glyph->format, FT_GLYPH_FORMAT_OUTLINE);
  EXPECT_EQ(positions[0].x_advance, face->glyph->advance.x);
  hb_buffer_destroy(buffer);
  hb_font_destroy(font);
  hb_face_destroy(hbFace);
  hb_blob_destroy(blob);
  EXPECT_EQ(FT_Done_Face(face), 0);
  EXPECT_EQ(FT_Done_FreeType(library), 0);
}

TEST(FontLoaderTests, ThreadsRacingToTheFirstCallAllGetTheFunction) {
  // FT_Stroker_New has not been called yet: every thread may land in its resolver at once. Half
  // pass no library, so each result says which arguments reached FreeType.
  constexpr int kThreads = 8;
  FT_Library library = nullptr;
  ASSERT_EQ(FT_Init_FreeType(&library), 0);
  std::vector<FT_Error> results(kThreads, -1);
  std::vector<bool> made(kThreads, false);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      FT_Stroker stroker = nullptr;
      results[i] = FT_Stroker_New(i % 2 == 0 ? library : nullptr, &stroker);
      made[i] = stroker != nullptr;
      if (stroker != nullptr)
        FT_Stroker_Done(stroker);
    });
  for (std::thread &thread : threads)
    thread.join();
  for (int i = 0; i < kThreads; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(results[i], i % 2 == 0 ? FT_Err_Ok : FT_Err_Invalid_Library_Handle);
    EXPECT_EQ(made[i], i % 2 == 0);
  }
  EXPECT_EQ(FT_Done_FreeType(library), 0);
}

} // namespace
