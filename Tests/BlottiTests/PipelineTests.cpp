/*
 * Checks the text helpers and the span rules that the pipeline is built from: trimming, masking,
 * casing and character walking, then sorting, merging, resolving, relabelling and cleaning. Most
 * tests go through a table of inputs and exact results, scores included, so a change in which span
 * wins or how far it reaches shows up. Offsets are UTF-16 units with exclusive ends. A rule that
 * returns in several tests is that the loser of an overlap gives its range to the winner, so that
 * text once covered is not uncovered again.
 */
#include "Blotti/Pipeline.hpp"

#include "Blotti/Internal/PipelineParts.hpp"
#include "Blotti/Internal/TextUnits.hpp"

#include <gtest/gtest.h>

namespace vkl {
namespace {

using Pipeline::CharacterSet;

// Span offsets count UTF-16 units and not bytes, so the text is converted before it is cut.
std::vector<std::pair<std::string, std::string>> labelled(const std::string &text,
                                                          const std::vector<Span> &spans) {
  UTF16Text t(text);
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto &s : spans)
    out.emplace_back(s.label, t.slice(s.start, s.end));
  return out;
}

TEST(PipelineTests, TrimRemovesWholeCharactersAtBothEnds) {
  // The set holds whole characters, the last of which takes several bytes in UTF-8, so trimming
  // cannot work byte by byte. The dot inside "a.b" stays because trimming stops at the first
  // character not in the set.
  const CharacterSet set = {u".", u" ", u"\u2019"};
  EXPECT_EQ(Pipeline::trim(" .a.b. ", set), "a.b");
  EXPECT_EQ(Pipeline::trim("...", set), "");
  EXPECT_EQ(Pipeline::trim("", set), "");
  // "e" followed by a combining acute is one character and not in the set.
  EXPECT_EQ(Pipeline::trim(".e\xCC\x81.", set), "e\xCC\x81");
}

TEST(PipelineTests, MaskingKeepsLineFeedsAndTheUTF16Length) {
  EXPECT_EQ(Pipeline::maskText("a\nb", {{0, 3, "X", 1}}), " \n ");
  EXPECT_EQ(Pipeline::maskText("x\xF0\x9F\x98\x80y", {{1, 3, "X", 1}}), "x  y") << "emoji: 2 units";
  EXPECT_EQ(Pipeline::maskText("", {{0, 3, "X", 1}}), "");
  // Ranges are clipped to the text: -5..1 masks unit 0, 2..99 masks unit 2, and the reversed 2..1
  // masks nothing, which leaves the b.
  EXPECT_EQ(Pipeline::maskText("abc", {{-5, 1, "X", 1}, {2, 99, "X", 1}, {2, 1, "X", 1}}), " b ");
  // Half of a surrogate pair masked: the other half decodes as U+FFFD, one unit still.
  const std::string half = Pipeline::maskText("\xF0\x9F\x98\x80", {{0, 1, "X", 1}});
  EXPECT_EQ(half, " \xEF\xBF\xBD");
  EXPECT_EQ(UTF16Text(half).count(), 2);
}

TEST(PipelineTests, ShoutingAndTitleCase) {
  struct Case {
    const char *text;
    bool shouting;
  };
  // Digits and punctuation do not count against shouting, but capitals must be there: "1234" has
  // none, and the single letter of "A" is too little. Lower-case letters as in "HELLO world" rule
  // it out.
  const Case shouting[] = {{"OK", true},
                           {"A", false},
                           {"HELLO world", false},
                           {"1234", false},
                           {"\xC3\x89"
                            "COLE NORMALE",
                            true},
                           {"JOHN 42 SMITH!", true}};
  for (const auto &c : shouting) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Pipeline::isShouting(c.text), c.shouting);
  }
  EXPECT_EQ(Pipeline::titleCase("JOHN O'BRIEN-SMITH"), "John O'Brien-Smith");
  // A letter after anything that is no letter starts a new word, so the R after the digit stays a
  // capital, as do the letters after the apostrophe and the hyphen above.
  EXPECT_EQ(Pipeline::titleCase("3RD STREET"), "3Rd Street");
  EXPECT_EQ(Pipeline::titleCase("\xC3\x89"
                                "COLE"),
            "\xC3\x89"
            "cole");
  EXPECT_EQ(Pipeline::titleCase("STRA\xC3\x9F"
                                "E"),
            "Stra\xC3\x9F"
            "e");
  // At the start of a word the sharp s would have to become two letters, which would shift the
  // offsets after it, so there is no result. Inside a word, as in the case before, it stays as it
  // is.
  EXPECT_EQ(Pipeline::titleCase("\xC3\x9F"
                                "X"),
            std::nullopt)
      << "upper-case sharp s is SS";
}

TEST(PipelineTests, CharacterWalkFollowsTheBreakRules) {
  // The texts cover plain ASCII and the places where several units form one character: CR LF,
  // combining marks, joined emoji, flags, Korean jamo and an Indic conjunct. Lone surrogates and
  // the empty text check that the walk still moves on and ends.
  const std::u16string texts[] = {
      u"plain ASCII, with digits 123.",
      u"CR LF\r\nstays one\r\rtwo",
      u"e\u0301 and a\u0308\u0323 marks after ASCII",
      u"\U0001F468\u200D\U0001F469\u200D\U0001F467 family, \U0001F1E9\U0001F1EA flag",
      u"\u1100\u1161\u11A8 jamo, \uD55C\uAD6D\uC5B4 syllables",
      u"\u0915\u094D\u0937 conjunct",
      std::u16string(u"lone ") + char16_t(0xD800) + u"x" + char16_t(0xDC00),
      u"",
  };
  for (const auto &text : texts) {
    SCOPED_TRACE(fromUTF16(text));
    std::vector<std::u16string_view> walked;
    blotti::GraphemeWalk walk(text);
    // An empty piece marks the end, so the empty text gives no pieces. The walk hands out one
    // character at a time and must agree with the function that splits the whole text at once.
    for (auto c = walk.next(); !c.empty(); c = walk.next())
      walked.push_back(c);
    EXPECT_EQ(walked, blotti::graphemes(text));
  }
}

TEST(PipelineTests, MergeSameLabel) {
  struct Case {
    const char *name;
    std::vector<Span> in;
    std::vector<Span> out;
  };
  // Touching is enough to join spans of one label, while spans of different labels must overlap.
  // On an overlap the span that sorts first gives label and score: 0..5 EMAIL and 3..8 URL become
  // 0..8 EMAIL with score 1. At equal starts the longer one sorts first, so EMAIL wins over the
  // shorter URL although it comes second in the input.
  const Case cases[] = {
      {"touching same label joins",
       {{0, 5, "GIVEN_NAME", 1}, {5, 9, "GIVEN_NAME", 1}},
       {{0, 9, "GIVEN_NAME", 1}}},
      // The overlapping span of another label is absorbed: its tail 5..8 stays covered.
      {"other label overlapping: first kept, union covered",
       {{0, 5, "EMAIL", 1}, {3, 8, "URL", 0.5}},
       {{0, 8, "EMAIL", 1}}},
      {"longer sorts first", {{0, 5, "URL", 1}, {0, 8, "EMAIL", 1}}, {{0, 8, "EMAIL", 1}}},
      {"apart stays apart",
       {{6, 9, "CITY", 1}, {0, 5, "CITY", 1}},
       {{0, 5, "CITY", 1}, {6, 9, "CITY", 1}}},
      {"touching other label stays",
       {{0, 5, "CITY", 1}, {5, 9, "STATE", 1}},
       {{0, 5, "CITY", 1}, {5, 9, "STATE", 1}}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Pipeline::mergeSameLabel(c.in), c.out);
  }
}

// The one-pass orders must be exactly the stable sort's: spans of equal start keep their order,
// those of the first run before those of the second.
TEST(PipelineTests, StableSortOfSpansKeepsTheStableOrder) {
  struct Case {
    const char *name;
    std::vector<Span> in;
  };
  // The inputs differ in their runs of rising starts: one run, two runs (0, 4, 9 and then 0, 4),
  // and orders such as 0, 6, 2, 9, 1 that two runs cannot describe. Labels tell spans of equal
  // start apart.
  const Case cases[] = {
      {"empty", {}},
      {"one", {{3, 4, "A", 1}}},
      {"in order with ties", {{0, 1, "A", 1}, {0, 2, "B", 1}, {5, 6, "C", 1}}},
      {"two runs with ties across them",
       {{0, 1, "A", 1}, {4, 5, "B", 1}, {9, 9, "C", 1}, {0, 3, "D", 1}, {4, 7, "E", 1}}},
      {"second run out of order",
       {{0, 1, "A", 1}, {6, 7, "B", 1}, {2, 3, "C", 1}, {9, 9, "D", 1}, {1, 2, "E", 1}}},
      {"descending", {{9, 9, "A", 1}, {5, 6, "B", 1}, {5, 5, "C", 1}, {0, 1, "D", 1}}},
  };
  // Long enough that an unstable sort would not fall back to insertion and keep the ties.
  std::vector<Span> many;
  // The 64 spans share 11 different starts, 0 to 10, so there are many ties. The label is the
  // position in the input, which makes two swapped ties visible in the comparison.
  for (int i = 0; i < 64; ++i)
    many.push_back({(i * 37) % 11, 0, std::to_string(i), 1});
  auto byStart = [](const Span &a, const Span &b) { return a.start < b.start; };
  std::vector<Case> all(std::begin(cases), std::end(cases));
  all.push_back({"many ties in no order", many});
  for (const auto &c : all) {
    SCOPED_TRACE(c.name);
    std::vector<Span> expected = c.in;
    // The standard stable sort serves as the reference for the expected order.
    std::stable_sort(expected.begin(), expected.end(), byStart);
    std::vector<Span> sorted = c.in;
    Pipeline::stableSortSpans(sorted, byStart);
    EXPECT_EQ(sorted, expected);
  }
}

TEST(PipelineTests, MergePriorityContestsCoverTheUnion) {
  struct Case {
    const char *name;
    std::vector<Span> in;
    std::vector<Span> out;
  };
  // Priority is compared first, then length, then the earlier start; the score does not decide.
  // ORG at 2..14 has 12 units against 10 and wins with its score of 0.5. The winner keeps its
  // label and score but takes the union of both ranges, here 0..14, so the loser's text stays
  // covered.
  const Case cases[] = {
      {"rule-owned label wins and covers both",
       {{0, 10, "PHONE", 0.9}, {2, 12, "SSN", 1.0}},
       {{0, 12, "SSN", 1.0}}},
      {"longer wins at equal priority",
       {{0, 10, "GIVEN_NAME", 1}, {2, 14, "ORG", 0.5}},
       {{0, 14, "ORG", 0.5}}},
      {"equal length keeps the earlier",
       {{0, 10, "GIVEN_NAME", 1}, {2, 12, "ORG", 0.5}},
       {{0, 12, "GIVEN_NAME", 1}}},
      {"lower priority loses even when longer",
       {{0, 4, "EMAIL", 1}, {1, 20, "ORG", 1}},
       {{0, 20, "EMAIL", 1}}},
      {"same label extends", {{0, 4, "CITY", 1}, {4, 8, "CITY", 1}}, {{0, 8, "CITY", 1}}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Pipeline::mergePriority(c.in), c.out);
  }
}

// A model span that meets rule spans of its own label replaces them and keeps their reach. If it
// also meets a rule span of another label it is blocked, and that rule span takes over the ranges.
TEST(PipelineTests, ResolveBetweenRuleAndModelSpans) {
  struct Case {
    const char *name;
    std::vector<Span> rules;
    std::vector<Span> model;
    std::vector<Span> out;
  };
  // The case with a later model span, step by step: EMAIL 2..8 meets PHONE 6..10 and is blocked,
  // its rule span 0..4 goes, and PHONE grows to 0..10. GIVEN_NAME 7..14 then meets this PHONE and
  // URL 12..20, is blocked as well, and PHONE ends up as 0..20 with its own score of 0.88.
  const Case cases[] = {
      {"model span of the same label replaces the rule span",
       {{10, 20, "PHONE", 0.88}},
       {{8, 20, "PHONE", 1}},
       {{8, 20, "PHONE", 1}}},
      {"rule span of another label blocks the model span",
       {{10, 20, "PHONE", 0.88}},
       {{12, 17, "ZIP_CODE", 1}},
       {{10, 20, "PHONE", 0.88}}},
      // A blocked model span still removes the rule spans of its label; the blocking rule span
      // takes in both ranges (8..18 would leak otherwise).
      {"blocked model span inside the rule spans' reach",
       {{10, 16, "PHONE", 0.88}, {18, 30, "BANK_ACCOUNT", 1}},
       {{8, 22, "PHONE", 1}},
       {{8, 30, "BANK_ACCOUNT", 1}}},
      {"blocked model span: its rule phone goes to the blocking account span",
       {{10, 16, "PHONE", 0.88}, {18, 30, "BANK_ACCOUNT", 1}},
       {{12, 22, "PHONE", 1}},
       {{10, 30, "BANK_ACCOUNT", 1}}},
      {"a later model span blocked by a rule span already taken in",
       {{0, 4, "EMAIL", 1}, {6, 10, "PHONE", 0.88}, {12, 20, "URL", 1}},
       {{2, 8, "EMAIL", 1}, {7, 14, "GIVEN_NAME", 1}},
       {{0, 20, "PHONE", 0.88}}},
      {"blocked model span reaching past the rule span",
       {{10, 20, "EMAIL", 1}},
       {{15, 25, "GIVEN_NAME", 1}},
       {{10, 25, "EMAIL", 1}}},
      {"shorter model span keeps the replaced rule span's tail",
       {{10, 20, "PHONE", 0.88}},
       {{8, 15, "PHONE", 1}},
       {{8, 20, "PHONE", 1}}},
      {"apart: all kept in output order",
       {{20, 25, "EMAIL", 1}},
       {{0, 5, "GIVEN_NAME", 1}},
       {{0, 5, "GIVEN_NAME", 1}, {20, 25, "EMAIL", 1}}},
      {"rule spans out of order",
       {{12, 20, "URL", 1}, {0, 4, "EMAIL", 1}},
       {{2, 8, "EMAIL", 1}},
       {{0, 8, "EMAIL", 1}, {12, 20, "URL", 1}}},
      {"model span between ordered rule spans meets only its neighbours",
       {{0, 4, "EMAIL", 1}, {10, 14, "URL", 1}, {20, 24, "PHONE", 0.88}, {30, 34, "URL", 1}},
       {{12, 22, "PHONE", 1}},
       {{0, 4, "EMAIL", 1}, {10, 24, "URL", 1}, {30, 34, "URL", 1}}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Pipeline::resolve(c.rules, c.model), c.out);
  }
}

TEST(PipelineTests, RelabelByLeftContext) {
  struct Case {
    const char *name;
    std::string before;
    std::string label;
    std::string expected;
  };
  // The keyword has to stand close before the span: "account number for " has another word in
  // between and changes nothing. "rijbewijs" with 21 dots after it begins 30 units before the
  // span, which is too far. An EMAIL span keeps its label even after an account keyword.
  const Case cases[] = {
      {"account keyword ends the context", "Account #: ", "PHONE", "BANK_ACCOUNT"},
      {"keyword not at the end", "account number for ", "PHONE", "PHONE"},
      {"iban", "IBAN ", "PHONE", "BANK_ACCOUNT"},
      {"Fuehrerschein", "F\xC3\xBChrerschein-Nr. ", "GOVERNMENT_ID", "DRIVERS_LICENSE"},
      {"driver licence words", "Driver's licence: ", "GOVERNMENT_ID", "DRIVERS_LICENSE"},
      {"permis de conduire", "permis de conduire ", "GOVERNMENT_ID", "DRIVERS_LICENSE"},
      {"rijbewijs 30 units before", "rijbewijs" + std::string(21, '.'), "GOVERNMENT_ID",
       "GOVERNMENT_ID"},
      {"rijbewijs right before", "rijbewijs ", "GOVERNMENT_ID", "DRIVERS_LICENSE"},
      {"other labels stay", "Account #: ", "EMAIL", "EMAIL"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = c.before + "12345678";
    // Counted in UTF-16 units, because the umlaut in one of the cases takes two bytes but one
    // unit.
    const int start = UTF16Text(c.before).count();
    auto out = Pipeline::relabelByContext(text, {{start, start + 8, c.label, 0.7}});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].label, c.expected);
    // Relabelling must leave the position and the score alone.
    EXPECT_EQ(out[0].start, start);
    EXPECT_EQ(out[0].score, 0.7);
  }
}

TEST(PipelineTests, CleanSpansTrimsAndStripsTitles) {
  struct Case {
    const char *name;
    std::string text;
    std::string label;
    std::vector<std::pair<std::string, std::string>> out;
  };
  // Titles are stripped from name spans one after another, so "Mr Dr Jane" leaves Jane, while a
  // PHONE span keeps its "Dr.". A span with nothing left after trimming or stripping is dropped,
  // not returned empty.
  const Case cases[] = {
      {"punctuation around", "(Jane),", "GIVEN_NAME", {{"GIVEN_NAME", "Jane"}}},
      {"title stripped", "Dr. Jane", "GIVEN_NAME", {{"GIVEN_NAME", "Jane"}}},
      {"two titles", "Mr Dr Jane", "SURNAME", {{"SURNAME", "Jane"}}},
      {"title alone", "Mr.", "GIVEN_NAME", {}},
      {"phone is not title-stripped", "Dr. 5551234", "PHONE", {{"PHONE", "Dr. 5551234"}}},
      {"only dots", "...", "CITY", {}},
      {"quotes", "\xE2\x80\x9CParis\xE2\x80\x9D", "CITY", {{"CITY", "Paris"}}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const int n = UTF16Text(c.text).count();
    EXPECT_EQ(labelled(c.text, Pipeline::cleanSpans(c.text, {{0, n, c.label, 1}})), c.out);
  }
  // Empty and reversed spans are dropped too.
  EXPECT_TRUE(Pipeline::cleanSpans("abc", {{2, 2, "CITY", 1}, {3, 1, "CITY", 1}}).empty());
}

TEST(PipelineTests, CharacterCases) {
  EXPECT_TRUE(Pipeline::isUpperCharacter(u"A"));
  EXPECT_FALSE(Pipeline::isUpperCharacter(u"a"));
  // The sharp s counts as lower case although its upper-case form is two letters.
  EXPECT_TRUE(Pipeline::isLowerCharacter(u"\u00DF"));
  EXPECT_FALSE(Pipeline::isCasedCharacter(u"1"));
  // A Chinese character has no case, yet it is a letter, as the check further down shows, so "not
  // cased" must not be read as "not a letter".
  EXPECT_FALSE(Pipeline::isCasedCharacter(u"\u4E2D"));
  EXPECT_TRUE(Pipeline::isUpperCharacter(u"E\u0301")) << "a cluster that upper-casing keeps";
  EXPECT_TRUE(Pipeline::isLetterCharacter(u"\u4E2D"));
  EXPECT_FALSE(Pipeline::isLetterCharacter(u"-"));
}

} // namespace
} // namespace vkl
