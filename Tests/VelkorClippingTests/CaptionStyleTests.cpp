/*
 * Pins down how caption option texts turn into a CaptionStyle and how a refused text is reported.
 * The defaults are fixed first, because the table of option texts builds its expected styles on
 * top of a default-constructed one. A row then passes through CaptionStyle::parse and is compared
 * either as a whole style or as the exact message of the RunError thrown. The last tests go below
 * the style parser, to the colour parser and to the lists of enumeration values that turn into
 * text and back.
 */
#include "VelkorClipping/CaptionStyle.hpp"

#include "VelkorCLI/RunError.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace vkl {
namespace {

using Options = CaptionStyle::Options;

// The table test below starts its expected styles from CaptionStyle's own defaults, so a changed
// default would move both sides there and go unnoticed. Here the values are written out, which
// makes this the test that catches such a change.
TEST(CaptionStyleTests, NoOptionsGiveTheDefaults) {
  const CaptionStyle style = CaptionStyle::parse({});
  EXPECT_EQ(style.position, CaptionStyle::Position::bottom);
  EXPECT_EQ(style.align, CaptionStyle::Align::center);
  EXPECT_FALSE(style.font);
  EXPECT_FALSE(style.size);
  EXPECT_EQ(style.weight, 700);
  EXPECT_EQ(style.color, (CaptionStyle::RGBA{1, 1, 1, 1}));
  EXPECT_EQ(style.look, CaptionStyle::Look::shadow);
  EXPECT_EQ(style.quality, CaptionStyle::Quality::high);
  EXPECT_FALSE(style.lines);
  EXPECT_FALSE(style.words);
}

// Besides single options, the last rows give two bad ones at once to fix which is reported:
// position before size, look before colour, size before weight, colour before lines. Reordering
// the checks inside the parser therefore changes what a user sees and fails here.
TEST(CaptionStyleTests, ParsesOptionTextsOrNamesTheRefusedOne) {
  struct Case {
    const char *name;
    // Designated initialisers must follow the order in which Options declares its fields, so a row
    // writes .color before .look even though look is the one refused first. An option left out
    // keeps its default, while an empty text counts as given and can be refused, as the empty
    // lines row shows.
    Options options;
    // The style expected from the defaults, or the exact message.
    std::function<void(CaptionStyle &)> change;
    // Empty marks a row whose options are accepted; any other text means parse must throw.
    std::string message;
  };
  // Fills the change of refused rows, where it is not called, and of the row with a font of
  // spaces, where it is called and says that the style stays at its defaults.
  const auto keep = [](CaptionStyle &) {};
  const Case cases[] = {
      {"upper-case position",
       {.position = "TOP"},
       [](CaptionStyle &s) { s.position = CaptionStyle::Position::top; },
       ""},
      {"unknown position",
       {.position = "middle"},
       keep,
       "caption-position is bottom, center, or top, not middle."},
      {"align right",
       {.align = "Right"},
       [](CaptionStyle &s) { s.align = CaptionStyle::Align::right; },
       ""},
      {"unknown align",
       {.align = "justify"},
       keep,
       "caption-align is left, center, or right, not justify."},
      {"look box", {.look = "BOX"}, [](CaptionStyle &s) { s.look = CaptionStyle::Look::box; }, ""},
      {"look named under caption-style",
       {.look = "Glow"},
       keep,
       "caption-style is outline, box, or shadow, not Glow."},
      {"quality low",
       {.quality = "low"},
       [](CaptionStyle &s) { s.quality = CaptionStyle::Quality::low; },
       ""},
      {"quality named under quality",
       {.quality = "ultra"},
       keep,
       "quality is low, medium, or high, not ultra."},
      {"font kept untrimmed",
       {.font = " Inclusive Sans "},
       [](CaptionStyle &s) { s.font = " Inclusive Sans "; },
       ""},
      {"font of spaces is none", {.font = "   "}, keep, ""},
      {"size at the limit", {.size = "0.3"}, [](CaptionStyle &s) { s.size = 0.3; }, ""},
      {"size above the limit",
       {.size = "0.31"},
       keep,
       "caption-size is the text's height as a share of the frame's, above 0 and at most 0.3, "
       "as 0.06, not 0.31."},
      {"size zero",
       {.size = "0"},
       keep,
       "caption-size is the text's height as a share of the frame's, above 0 and at most 0.3, "
       "as 0.06, not 0."},
      {"size in percent",
       {.size = "6%"},
       keep,
       "caption-size is the text's height as a share of the frame's, above 0 and at most 0.3, "
       "as 0.06, not 6%."},
      {"size not a number",
       {.size = "nan"},
       keep,
       "caption-size is the text's height as a share of the frame's, above 0 and at most 0.3, "
       "as 0.06, not nan."},
      {"size with a space",
       {.size = " 0.1"},
       keep,
       "caption-size is the text's height as a share of the frame's, above 0 and at most 0.3, "
       "as 0.06, not  0.1."},
      {"weight by name", {.weight = "Bold"}, [](CaptionStyle &s) { s.weight = 700; }, ""},
      {"weight semibold", {.weight = "semibold"}, [](CaptionStyle &s) { s.weight = 600; }, ""},
      {"weight off the hundreds", {.weight = "450"}, [](CaptionStyle &s) { s.weight = 450; }, ""},
      {"weight with a plus", {.weight = "+700"}, [](CaptionStyle &s) { s.weight = 700; }, ""},
      {"weight too heavy",
       {.weight = "950"},
       keep,
       "caption-weight is regular, medium, semibold, bold, black, or 100 to 900, not 950."},
      {"weight too light",
       {.weight = "90"},
       keep,
       "caption-weight is regular, medium, semibold, bold, black, or 100 to 900, not 90."},
      {"weight with a fraction",
       {.weight = "700.0"},
       keep,
       "caption-weight is regular, medium, semibold, bold, black, or 100 to 900, not 700.0."},
      {"hex colour",
       {.color = "#FFCC00"},
       [](CaptionStyle &s) {
         // 0xCC is 204, and 204 / 255 = 0.8.
         s.color = {1, 0.8, 0, 1};
       },
       ""},
      {"hex colour without #",
       {.color = "ffcc00"},
       [](CaptionStyle &s) {
         // Leaving out the # gives the same colour as the row above, and so does lower case.
         s.color = {1, 0.8, 0, 1};
       },
       ""},
      {"named colour with spaces",
       {.color = " Yellow "},
       [](CaptionStyle &s) {
         // The green of 0.86 comes from the table of names, not from hex digits. Case and
         // surrounding spaces are ignored here, unlike in caption-size, where a leading space is
         // refused.
         s.color = {1, 0.86, 0, 1};
       },
       ""},
      {"hex colour with alpha",
       {.color = "#ffcc0080"},
       [](CaptionStyle &s) {
         // An eighth-digit form carries alpha last: 0x80 is 128, and 128 / 255 is about 0.502, so
         // writing 0.5 would not match.
         s.color = {1, 0.8, 0, 128 / 255.0};
       },
       ""},
      {"short hex colour",
       {.color = "#fff"},
       keep,
       "caption-color is a name such as white or yellow, or a hex color such as #ffcc00, not "
       "#fff."},
      {"hex colour with a sign",
       {.color = "+ffcc0"},
       keep,
       "caption-color is a name such as white or yellow, or a hex color such as #ffcc00, not "
       "+ffcc0."},
      {"lines 2", {.lines = "2"}, [](CaptionStyle &s) { s.lines = 2; }, ""},
      {"lines 3", {.lines = "3"}, keep, "caption-lines is 1 or 2, not 3."},
      {"empty lines", {.lines = ""}, keep, "caption-lines is 1 or 2, not ."},
      {"words 20", {.words = "20"}, [](CaptionStyle &s) { s.words = 20; }, ""},
      {"words 0", {.words = "0"}, keep, "caption-words is a whole number from 1 to 20, not 0."},
      {"words 21", {.words = "21"}, keep, "caption-words is a whole number from 1 to 20, not 21."},
      {"position refused before a bad size",
       {.position = "middle", .size = "6%"},
       keep,
       "caption-position is bottom, center, or top, not middle."},
      {"look refused before a bad colour",
       {.color = "nope", .look = "glow"},
       keep,
       "caption-style is outline, box, or shadow, not glow."},
      {"size refused before a bad weight",
       {.size = "1", .weight = "heavy"},
       keep,
       "caption-size is the text's height as a share of the frame's, above 0 and at most 0.3, "
       "as 0.06, not 1."},
      {"colour refused before bad lines",
       {.color = "nope", .lines = "9"},
       keep,
       "caption-color is a name such as white or yellow, or a hex color such as #ffcc00, not "
       "nope."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    if (c.message.empty()) {
      // Comparing whole styles also catches an option that disturbs a field it has no business
      // with.
      CaptionStyle expected;
      c.change(expected);
      EXPECT_EQ(CaptionStyle::parse(c.options), expected);
    } else {
      try {
        CaptionStyle::parse(c.options);
        // Reached when parse returns normally. The failure is recorded without leaving the loop,
        // so the remaining rows still run.
        ADD_FAILURE() << "accepted";
      } catch (const RunError &error) {
        // The refused text must come back exactly as given: Glow keeps its capital, and the size
        // with a leading space leaves two spaces after "not".
        EXPECT_EQ(std::string(error.what()), c.message);
      }
    }
  }
}

// Walks the table itself, so a newly added name is covered without touching the test. A name that
// the parser cannot reach, for instance because it is stored in another case than the one looked
// up, would fail here.
TEST(CaptionStyleTests, EveryNamedColourParsesToItsRow) {
  for (const auto &[name, color] : CaptionStyle::RGBA::named()) {
    SCOPED_TRACE(std::string(name));
    EXPECT_EQ(CaptionStyle::RGBA::parse(name), color);
  }
  // Transparent black is a colour with four zero components and must stay distinct from the empty
  // result that the next three texts give.
  EXPECT_EQ(CaptionStyle::RGBA::parse("00000000"), (CaptionStyle::RGBA{0, 0, 0, 0}));
  EXPECT_FALSE(CaptionStyle::RGBA::parse("#ffcc0g"));
  EXPECT_FALSE(CaptionStyle::RGBA::parse("##ffcc00"));
  EXPECT_FALSE(CaptionStyle::RGBA::parse(""));
}

// The values are joined into one string, so a changed text, a missing value or a different order
// all fail.
TEST(CaptionStyleTests, EnumerationsListTheirRawValuesInOrder) {
  std::string modes;
  for (CaptionMode mode : captionModes)
    modes += std::string(textValue(mode)) + " ";
  EXPECT_EQ(modes, "burn srt off ");
  for (CaptionMode mode : captionModes)
    EXPECT_EQ(captionMode(textValue(mode)), mode);
  // Caption modes are matched by case, whereas the style options above accept TOP or BOX.
  EXPECT_FALSE(captionMode("Burn"));
  std::string words;
  for (auto value : CaptionStyle::positions)
    words += std::string(textValue(value)) + " ";
  for (auto value : CaptionStyle::aligns)
    words += std::string(textValue(value)) + " ";
  for (auto value : CaptionStyle::looks)
    words += std::string(textValue(value)) + " ";
  for (auto value : CaptionStyle::qualities)
    words += std::string(textValue(value)) + " ";
  EXPECT_EQ(words, "bottom center top left center right outline box shadow low medium high ");
}

} // namespace
} // namespace vkl
