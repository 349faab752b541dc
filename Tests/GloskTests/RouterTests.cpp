/*
 * Pins down how the scripts found in a text decide which languages remain possible. The histogram
 * counts the scalars that fall inside the script ranges, presence judges from such counts whether
 * a script of a given set carries enough of the text, and the route gives a decisive answer, a
 * narrowed list or an ambiguous verdict. Further tests hold the script tables to their order and
 * sizes, and check that malformed bytes count the same as their repaired form.
 */
#include "Glosk/Router.hpp"
#include "PlatformSupport/UTF8.hpp"

#include <gtest/gtest.h>

namespace vkl::glosk {
namespace {

const std::vector<std::string> kCyrillic{"ru", "uk", "bg", "sr", "mk", "be", "kk", "ky"};

TEST(RouterTests, RoutesByThePresentScript) {
  struct Case {
    const char *name;
    const char *text;
    Route route;
  };
  // The expected routes show an order of precedence. A single kana gives ja even beside five Han
  // ideographs; then a present decisive script wins, then a present narrowing one, so αβаб with
  // two letters of each goes to Greek. Otherwise the verdict is ambiguous and carries the dominant
  // script, as for αbc, where one Greek letter in three is more than a quarter but lacks a second
  // scalar. Text without any counted scalar carries no script.
  const Case cases[] = {
      {"digits, punctuation and emoji only",
       "12 ,.! \xF0\x9F\x98\x80",
       {Verdict::ambiguous, {}, std::nullopt}},
      {"empty", "", {Verdict::ambiguous, {}, std::nullopt}},
      {"latin sentence", "the cat sat on the mat", {Verdict::ambiguous, {}, Script::latin}},
      {"greek word", "καλημέρα", {Verdict::decisive, {"el"}, Script::greek}},
      {"korean", "안녕하세요", {Verdict::decisive, {"ko"}, Script::hangul}},
      {"chinese with one hiragana", "我们的の朋友", {Verdict::decisive, {"ja"}, Script::japanese}},
      {"one katakana among latin", "abcdefghijア", {Verdict::decisive, {"ja"}, Script::japanese}},
      {"one han ideograph", "中", {Verdict::decisive, {"zh"}, Script::han}},
      {"one greek letter, two latin", "αbc", {Verdict::ambiguous, {}, Script::latin}},
      {"three cyrillic, seven latin",
       "абвabcdefg",
       {Verdict::narrowing, kCyrillic, Script::cyrillic}},
      {"one cyrillic, nine latin", "аabcdefghi", {Verdict::ambiguous, {}, Script::latin}},
      {"two greek, two hebrew", "αβאב", {Verdict::decisive, {"he"}, Script::hebrew}},
      {"han and latin at half each", "中文ab", {Verdict::decisive, {"zh"}, Script::han}},
      {"arabic", "مرحبا", {Verdict::narrowing, {"ar", "fa", "ur", "ug"}, Script::arabic}},
      {"devanagari", "नमस्ते", {Verdict::narrowing, {"hi", "mr", "ne"}, Script::devanagari}},
      {"bengali", "আমি", {Verdict::narrowing, {"bn", "as"}, Script::bengali}},
      {"ideograph above the BMP is not counted",
       "\xF0\xA0\x80\x80",
       {Verdict::ambiguous, {}, std::nullopt}},
      {"a decisive script beats a narrowing one of equal count",
       "αβаб",
       {Verdict::decisive, {"el"}, Script::greek}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Router::route(c.text), c.route);
  }
}

TEST(RouterTests, CountsScalarsInsideTheRangesOnly) {
  // U+00D7 lies inside the Latin range U+00C0–U+024F; U+02B0 lies between two entries.
  const ScriptHistogram h = Router::histogram("a\xC3\x97\xCA\xB0z1 \xD0\xB6");
  // The three Latin scalars are a, U+00D7 and z. U+02B0, the digit and the space add nothing, not
  // even to another entry.
  EXPECT_EQ(h, (ScriptHistogram{{Script::latin, 3}, {Script::cyrillic, 1}}));
  EXPECT_TRUE(Router::histogram("").empty());
}

TEST(RouterTests, PresenceNeedsShareOrCount) {
  struct Case {
    const char *name;
    ScriptHistogram histogram;
    // Only these scripts can be the answer, but the others still count towards the total that
    // shares are measured against.
    std::set<Script> among;
    std::optional<Script> present;
  };
  // A script is present with at least half of the counted scalars, or with at least a quarter when
  // it has two or more. So 2 of 8 passes, while 1 of 4 fails on the count and 2 of 9 on the share.
  const Case cases[] = {
      {"half is enough", {{Script::greek, 1}, {Script::latin, 1}}, {Script::greek}, Script::greek},
      {"a quarter needs two scalars",
       {{Script::greek, 2}, {Script::latin, 6}},
       {Script::greek},
       Script::greek},
      {"a quarter of one scalar is not",
       {{Script::greek, 1}, {Script::latin, 3}},
       {Script::greek},
       std::nullopt},
      {"below a quarter", {{Script::greek, 2}, {Script::latin, 7}}, {Script::greek}, std::nullopt},
      {"equal counts: later raw value",
       {{Script::greek, 2}, {Script::hebrew, 2}},
       {Script::greek, Script::hebrew},
       Script::hebrew},
      {"no script of the set", {{Script::latin, 5}}, {Script::greek}, std::nullopt},
      {"empty histogram", {}, {Script::greek}, std::nullopt},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Router::presence(c.histogram, c.among), c.present);
  }
}

TEST(RouterTests, DominantScriptBreaksTiesByRawValue) {
  // One Han and one Latin scalar tie, and the later raw value wins; a second ideograph settles it
  // by count.
  EXPECT_EQ(Router::dominantScript("中a"), Script::latin);
  EXPECT_EQ(Router::dominantScript("中文a"), Script::han);
  EXPECT_EQ(Router::dominantScript("123"), std::nullopt);
}

TEST(ScriptTests, TablesHaveTheirShape) {
  const auto &ranges = ScriptTables::ranges();
  ASSERT_EQ(ranges.size(), 47u);
  // Strictly ascending, non-overlapping ranges mean that a scalar belongs to at most one entry. A
  // new range must be inserted at its sorted place.
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    EXPECT_LE(ranges[i].first, ranges[i].last) << i;
    if (i > 0) {
      EXPECT_LT(ranges[i - 1].last, ranges[i].first) << i;
    }
  }
  EXPECT_EQ(ScriptTables::decisive().size(), 26u);
  EXPECT_EQ(ScriptTables::narrowing().size(), 4u);
  // Neither table lists these two: Latin alone leaves the language open, and Japanese is
  // recognised by its kana without the share rule.
  for (Script s : {Script::latin, Script::japanese}) {
    EXPECT_FALSE(ScriptTables::decisive().contains(s));
    EXPECT_FALSE(ScriptTables::narrowing().contains(s));
  }
  // Each script's text must read back as the same script, so two scripts cannot share one text.
  for (Script s : kAllScripts) {
    EXPECT_EQ(scriptFromText(textValue(s)), s);
  }
  EXPECT_EQ(kAllScripts.front(), Script::arabic);
  EXPECT_EQ(kAllScripts.back(), Script::tibetan);
  EXPECT_EQ(scriptFromText("Klingon"), std::nullopt);
  EXPECT_EQ(textValue(Verdict::narrowing), "narrowing");
}

// Scripts are counted as the bytes are read; bytes that are not UTF-8 count as their repair
// (U+FFFD, in no script), whatever was counted before them.
TEST(RouterTests, CountsMalformedUTF8AsRepaired) {
  const char *const texts[] = {
      // Overlong forms of Latin letters, which a reader that does not check would count.
      "\xCE\xA9 \xC1\xA1\xC1\xA2\xC1\xA3",
      "\xE0\x81\x81\xE0\x81\x82 \xD0\x96",
      "\xCE\xA9\xCE\xB1 ab\x80"
      "cd",
      "\xD0\x96\xD0\xB6\xC1\xBF xy",
      "ab\xE0\x9F\xBF \xD7\x90",
      "\xED\xA0\x80\xE3\x81\x82",
      "\xD5\xA1\xF4\x90\x80\x80",
      "\xE4\xB8\x80\xE2\x82",
      "\xC3",
  };
  // In the first text, C1 A1, C1 A2 and C1 A3 would decode to a, b and c if read unchecked. The
  // omega would then be one scalar in four and no longer present, turning the route from decisive
  // Greek to ambiguous Latin.
  for (const char *text : texts) {
    SCOPED_TRACE(text);
    EXPECT_EQ(Router::histogram(text), Router::histogram(repairUTF8(text)));
    EXPECT_EQ(Router::route(text), Router::route(repairUTF8(text)));
  }
}

} // namespace
} // namespace vkl::glosk
