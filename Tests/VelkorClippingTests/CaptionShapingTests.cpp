// Captions in scripts other than Latin: the visual order of mixed-direction lines, colour emoji
// and the weight of fallback fonts.
#include "VelkorClipping/CaptionRenderer.hpp"

#include "AudioFixtures/Recordings.hpp"
#include "FontconfigSandbox.hpp"
#include "SfntBuilder.hpp"
#include "TemporaryTree.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unicode/ubidi.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <set>

namespace vkl {
namespace {

namespace fs = std::filesystem;
using namespace testsupport;

constexpr int kShapingWidth = 1080;
constexpr int kShapingHeight = 1920; // a line height of 76 pixels
constexpr double kLineHeight = 76;

const fs::path kEmojiFont = "/usr/share/fonts/truetype/noto/NotoColorEmoji.ttf";
const fs::path kHanFont = "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc";

CaptionStyle shapingStyle(CaptionStyle::Look look = CaptionStyle::Look::outline,
                          CaptionStyle::Align align = CaptionStyle::Align::center,
                          int weight = 700) {
  CaptionStyle style;
  style.look = look;
  style.align = align;
  style.weight = weight;
  style.color = {1, 1, 1, 1};
  return style;
}

CaptionRenderer rendererFor(const CaptionFont &font, const CaptionStyle &style) {
  return CaptionRenderer(font, CaptionFrame(kShapingWidth, kShapingHeight, style), style);
}

CaptionFont dejaVuSans() { return CaptionFont::read(dejaVuFolder() / "DejaVuSans.ttf", 0); }

// ICU's answer for one line, its direction from its first strong character: the byte offsets of
// its code points in visual order, left to right, and whether the line reads right to left.
struct VisualOrder {
  std::vector<size_t> offsets;
  bool rightToLeft = false;
};
VisualOrder icuVisualOrder(const std::string &line) {
  const icu::UnicodeString text = icu::UnicodeString::fromUTF8(line);
  std::vector<size_t> byteOfUnit;
  for (size_t at = 0; at < line.size();) {
    const auto lead = static_cast<unsigned char>(line[at]);
    const size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    byteOfUnit.insert(byteOfUnit.end(), length == 4 ? 2 : 1, at);
    at += length;
  }
  UErrorCode status = U_ZERO_ERROR;
  UBiDi *bidi = ubidi_open();
  ubidi_setPara(bidi, text.getBuffer(), text.length(), UBIDI_DEFAULT_LTR, nullptr, &status);
  std::vector<int32_t> map(static_cast<size_t>(text.length()));
  ubidi_getVisualMap(bidi, map.data(), &status);
  VisualOrder order;
  order.rightToLeft = ubidi_getParaLevel(bidi) & 1;
  ubidi_close(bidi);
  EXPECT_TRUE(U_SUCCESS(status)) << u_errorName(status);
  for (const int32_t logical : map)
    if (!U16_IS_TRAIL(text[logical]))
      order.offsets.push_back(byteOfUnit[static_cast<size_t>(logical)]);
  return order;
}

// The clusters of a line's glyphs as they are drawn, left to right, each once.
std::vector<size_t> drawnClusters(const std::vector<CaptionRenderer::GlyphPlacement> &glyphs) {
  std::vector<size_t> clusters;
  for (const auto &glyph : glyphs)
    if (clusters.empty() || clusters.back() != glyph.offset)
      clusters.push_back(glyph.offset);
  return clusters;
}

// The visual order of characters seen through `clusters`: each character stands for the cluster
// that holds it (the nearest cluster start at or before it), each cluster once.
std::vector<size_t> inClusters(const std::vector<size_t> &characters,
                               const std::vector<size_t> &clusters) {
  const std::set<size_t> starts(clusters.begin(), clusters.end());
  std::vector<size_t> seen;
  for (const size_t character : characters) {
    auto at = starts.upper_bound(character);
    if (at == starts.begin())
      continue;
    const size_t cluster = *std::prev(at);
    if (seen.empty() || seen.back() != cluster)
      seen.push_back(cluster);
  }
  return seen;
}

// The columns of the bitmap's leftmost and rightmost pixel with the fill's colour (red channel
// of white text over a black stroke), in picture pixels.
std::pair<double, double> inkColumns(const CaptionRenderer::Image &image) {
  int left = image.bitmap.width, right = -1;
  for (int y = 0; y < image.bitmap.height; ++y)
    for (int x = 0; x < image.bitmap.width; ++x)
      if (image.bitmap.at(x, y)[0] > 128) {
        left = std::min(left, x);
        right = std::max(right, x);
      }
  return {image.rect.x + left, image.rect.x + right + 1};
}

class CaptionShapingTests : public testing::Test {
protected:
  void SetUp() override { square = CaptionFont::read(tree.write("square.ttf", squareFont()), 0); }

  TemporaryTree tree;
  CaptionFont square;
};

struct MixedLine {
  const char *name;
  std::string text;
  bool squarePrimary; // the square font first, the rest from fallback fonts; else DejaVu Sans
  bool rightToLeft;
};

const MixedLine kMixedLines[] = {
    {"Hebrew words", "שלום עולם", false, true},
    {"Hebrew with digits and a Latin word", "שלום 123 world.", false, true},
    {"Hebrew in brackets", "(שלום) עולם!", false, true},
    {"digits before Hebrew", "2024 שנה טובה", false, true},
    {"Arabic ending in a full stop", "مرحبا بالعالم.", false, true},
    {"Arabic with digits", "العدد 42 هنا", false, true},
    {"Arabic with Arabic-Indic digits", "سنة ١٤٤٥ هجرية", false, true},
    {"Arabic with a Latin word", "أحب Linux كثيرا", false, true},
    {"Latin line with a Hebrew phrase", "Hello שלום עולם world", false, false},
    {"Cyrillic control", "Привет, мир", false, false},
    {"Hebrew across fonts", "שלום AA 12.", true, true},
    {"Arabic across fonts", "مرحبا A بالعالم", true, true},
    {"Latin across fonts", "AA שלום A", true, false},
};

TEST_F(CaptionShapingTests, DrawsMixedDirectionLinesInVisualOrder) {
  const CaptionFont dejaVu = dejaVuSans();
  for (const auto &c : kMixedLines) {
    SCOPED_TRACE(c.name);
    const VisualOrder icu = icuVisualOrder(c.text);
    ASSERT_EQ(icu.rightToLeft, c.rightToLeft) << "the table's direction is ICU's";
    const CaptionStyle style = shapingStyle();
    const CaptionRenderer renderer = rendererFor(c.squarePrimary ? square : dejaVu, style);
    const auto lines = renderer.layout(c.text);
    ASSERT_EQ(lines.size(), 1u);
    const auto &line = lines[0];
    const auto drawn = drawnClusters(line.glyphs);
    EXPECT_EQ(std::set<size_t>(drawn.begin(), drawn.end()).size(), drawn.size())
        << "the glyphs of a cluster stand together";
    EXPECT_EQ(drawn, inClusters(icu.offsets, drawn));
    EXPECT_EQ(drawn.front() == 0, !c.rightToLeft) << "the first character at the line's start";
  }
}

TEST_F(CaptionShapingTests, PlacesMixedDirectionLinesInTheCaptionBlock) {
  const CaptionFont dejaVu = dejaVuSans();
  for (const auto align :
       {CaptionStyle::Align::left, CaptionStyle::Align::center, CaptionStyle::Align::right}) {
    const CaptionStyle style = shapingStyle(CaptionStyle::Look::outline, align);
    for (const auto &c : kMixedLines) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::string(textValue(align)));
      const CaptionRenderer renderer = rendererFor(c.squarePrimary ? square : dejaVu, style);
      const auto &frame = renderer.frame();
      const auto line = renderer.layout(c.text).at(0);
      const double expectedX = align == CaptionStyle::Align::left ? frame.marginX
                               : align == CaptionStyle::Align::right
                                   ? frame.width - frame.marginX - line.width
                                   : (frame.width - line.width) / 2;
      EXPECT_NEAR(line.x, expectedX, 1e-9);
      EXPECT_EQ(line.top, frame.top(1, style));
      double advances = 0;
      for (const auto &glyph : line.glyphs)
        advances += glyph.advance;
      EXPECT_NEAR(advances, line.width, 1e-6);
      EXPECT_NEAR(line.glyphs.front().x, line.x, 1e-6) << "the pen starts at the line's left end";
      // Drawn where laid out: the fill's ink reaches both ends of the line and no further
      // than the stroke around it (6 pixels at this line height).
      const auto image = renderer.image(c.text);
      ASSERT_TRUE(image);
      const auto [left, right] = inkColumns(*image);
      EXPECT_GE(left, line.x - 6);
      EXPECT_LE(left, line.x + 0.3 * kLineHeight);
      EXPECT_LE(right, line.x + line.width + 6);
      EXPECT_GE(right, line.x + line.width - 0.3 * kLineHeight);
    }
  }
}

// pango-view's layout of the same line with the same fonts: the byte offsets of its glyph
// clusters, left to right. Absent when pango-view is not installed.
std::optional<std::vector<size_t>> pangoClusters(const std::string &text, const fs::path &folder) {
  const auto pango = onPath("pango-view");
  if (!pango)
    return std::nullopt;
  const fs::path output = folder / "layout.json";
  const ToolRun run = runTool(*pango, {"-q", "--serialize-to=" + output.string(),
                                       "--font=DejaVu Sans 40", "--text=" + text});
  EXPECT_EQ(run.status, 0) << run.err;
  std::ifstream in(output);
  const auto layout = nlohmann::json::parse(in);
  std::vector<size_t> clusters;
  for (const auto &line : layout.at("output").at("lines"))
    for (const auto &run : line.at("runs"))
      for (const auto &glyph : run.at("glyphs")) {
        const size_t offset =
            run.at("offset").get<size_t>() + glyph.at("log-cluster").get<size_t>();
        if (clusters.empty() || clusters.back() != offset)
          clusters.push_back(offset);
      }
  return clusters;
}

TEST_F(CaptionShapingTests, OrdersGlyphsAsPangoDoes) {
  const CaptionRenderer renderer = rendererFor(dejaVuSans(), shapingStyle());
  for (const auto &c : kMixedLines) {
    if (c.squarePrimary)
      continue;
    SCOPED_TRACE(c.name);
    const auto pango = pangoClusters(c.text, tree.root());
    if (!pango)
      GTEST_SKIP() << "pango-view is not installed (sudo apt install pango1.0-tools)";
    EXPECT_EQ(drawnClusters(renderer.layout(c.text).at(0).glyphs), *pango);
  }
}

// Pixels that blue text over its black stroke and shadow cannot make: with red or green in
// them, they come from a colour picture (some emoji are grey, so hue alone would miss them).
bool fromAPicture(const uint8_t *px) { return px[3] > 128 && std::max(px[0], px[1]) > 24; }

struct EmojiCase {
  const char *name;
  std::string emoji;
  bool inDejaVu = false; // DejaVu Sans draws it (or its first character) as text
};
const EmojiCase kEmoji[] = {
    {"pizza", "\U0001F355"},
    {"musical note", "\U0001F3B5"},
    {"thumbs up with a skin tone", "\U0001F44D\U0001F3FD"},
    {"family joined by ZWJ", "\U0001F468\u200D\U0001F469\u200D\U0001F467"},
    {"flag", "\U0001F1EB\U0001F1F7"},
    {"heart asking for emoji presentation", "\u2764\uFE0F", true},
    // The digit alone is text that the caption font has; the sequence is one emoji.
    {"keycap", "1\uFE0F\u20E3", true},
};

TEST_F(CaptionShapingTests, DrawsEmojiInColourScaledToTheLine) {
  if (!fs::exists(kEmojiFont))
    GTEST_SKIP() << kEmojiFont << " is missing (sudo apt install fonts-noto-color-emoji)";
  const ChosenFonts fonts({dejaVuFolder() / "DejaVuSans.ttf", kEmojiFont});
  for (const auto look : {CaptionStyle::Look::outline, CaptionStyle::Look::shadow}) {
    CaptionStyle blue = shapingStyle(look);
    blue.color = {0, 0, 1, 1};
    const CaptionRenderer renderer = rendererFor(dejaVuSans(), blue);
    for (const auto &c : kEmoji) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::string(textValue(look)));
      const std::string text = "A " + c.emoji + " A";
      const auto line = renderer.layout(text).at(0);
      std::vector<CaptionRenderer::GlyphPlacement> emoji;
      for (const auto &glyph : line.glyphs)
        if (glyph.offset == 2)
          emoji.push_back(glyph);
      ASSERT_EQ(emoji.size(), 1u) << "the whole cluster is one glyph";
      const auto image = renderer.image(text);
      ASSERT_TRUE(image);
      const double top = kShapingHeight - image->rect.y - image->rect.height;
      // Where the picture's pixels lie, in picture pixels.
      double left = 1e9, right = -1e9, high = 1e9, low = -1e9;
      int count = 0;
      for (int y = 0; y < image->bitmap.height; ++y)
        for (int x = 0; x < image->bitmap.width; ++x)
          if (fromAPicture(image->bitmap.at(x, y))) {
            ++count;
            left = std::min(left, image->rect.x + x);
            right = std::max(right, image->rect.x + x + 1);
            high = std::min(high, top + y);
            low = std::max(low, top + y + 1);
          }
      ASSERT_GT(count, 0) << "no pixel of the picture";
      EXPECT_GE(left, emoji[0].x - 1);
      EXPECT_LE(right, emoji[0].x + emoji[0].advance + 1);
      EXPECT_GE(high, line.top - 0.1 * kLineHeight);
      EXPECT_LE(low, line.top + 1.1 * kLineHeight);
      EXPECT_GT(low - high, 0.5 * kLineHeight) << "scaled to the line";
      EXPECT_GT(right - left, 0.5 * kLineHeight);
    }
  }
}

TEST_F(CaptionShapingTests, DrawsNothingForEmojiNoFontHas) {
  // DejaVu Sans alone has none of these; its own glyph for a missing character is a box.
  const CaptionRenderer renderer = rendererFor(dejaVuSans(), shapingStyle());
  for (const auto &c : kEmoji) {
    if (c.inDejaVu)
      continue;
    SCOPED_TRACE(c.name);
    const auto alone = renderer.image(c.emoji);
    ASSERT_TRUE(alone);
    EXPECT_TRUE(std::all_of(alone->bitmap.pixels.begin(), alone->bitmap.pixels.end(),
                            [](uint8_t v) { return v == 0; }))
        << "an emoji alone leaves the bitmap empty";

    const std::string text = "A" + c.emoji + "A";
    const auto line = renderer.layout(text).at(0);
    const auto image = renderer.image(text);
    ASSERT_TRUE(image);
    // Between the two letters' pens (less their own ink and stroke) nothing is drawn.
    const auto &first = line.glyphs.front();
    const auto &last = line.glyphs.back();
    const int from = static_cast<int>(std::ceil(first.x + first.advance + 6 - image->rect.x));
    const int to = static_cast<int>(std::floor(last.x - 6 - image->rect.x));
    ASSERT_LT(from, to);
    for (int y = 0; y < image->bitmap.height; ++y)
      for (int x = from; x < to; ++x)
        ASSERT_EQ(image->bitmap.at(x, y)[3], 0) << x << "," << y;
  }
}

// The mean stroke width of the fill's ink: twice its area over its outline's length, the
// outline counted as the ink pixels next to a pixel without ink.
double strokeWidth(const CaptionRenderer::Image &image) {
  const auto &b = image.bitmap;
  const auto inked = [&](int x, int y) {
    return x >= 0 && y >= 0 && x < b.width && y < b.height && b.at(x, y)[0] > 128;
  };
  double area = 0, edge = 0;
  for (int y = 0; y < b.height; ++y)
    for (int x = 0; x < b.width; ++x)
      if (inked(x, y)) {
        ++area;
        edge += !inked(x - 1, y) || !inked(x + 1, y) || !inked(x, y - 1) || !inked(x, y + 1);
      }
  return edge > 0 ? 2 * area / edge : 0;
}

TEST_F(CaptionShapingTests, DrawsFallbackGlyphsInTheStyleWeight) {
  struct Case {
    const char *name;
    std::string text;
    std::vector<fs::path> fonts; // empty: the DejaVu folder
  };
  const Case cases[] = {
      {"Cyrillic", "Привет мир", {}},
      {"Greek", "Καλημέρα κόσμε", {}},
      {"Hebrew", "שלום עולם", {}},
      {"Arabic", "مرحبا بالعالم", {}},
      // One weight only: fontconfig asks for it to be emboldened.
      {"Han from a font with one weight", "你好世界", {kHanFont}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    if (std::any_of(c.fonts.begin(), c.fonts.end(),
                    [](const fs::path &f) { return !fs::exists(f); })) {
      std::cout << "skipped " << c.name << ": needs fonts-wqy-microhei\n";
      continue;
    }
    std::optional<ChosenFonts> fonts;
    if (!c.fonts.empty())
      fonts.emplace(c.fonts);
    std::map<int, double> widths;
    for (const int weight : {400, 700}) {
      const auto image = rendererFor(square, shapingStyle(CaptionStyle::Look::outline,
                                                          CaptionStyle::Align::center, weight))
                             .image(c.text);
      ASSERT_TRUE(image);
      widths[weight] = strokeWidth(*image);
    }
    EXPECT_GT(widths[400], 2) << "the regular face is drawn";
    EXPECT_GT(widths[700], 1.2 * widths[400]) << widths[700] << " against " << widths[400];
  }
}

} // namespace
} // namespace vkl
