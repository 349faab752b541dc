/*
 * Checks a regex wrapper over ICU through tables of patterns, texts and expected results. A
 * pattern is compiled, then searched by member calls, by free functions that take the text first,
 * or by a search object that starts at a chosen unit, and the tests demand that these routes
 * agree. Positions come in UTF-8 bytes and in UTF-16 units. A failure to compile surfaces as an
 * exception, an empty result or the end of the process, depending on the entry point.
 */
#include "Regex/Regex.hpp"

#include <gtest/gtest.h>

#include <unicode/unistr.h>

namespace vkl {
namespace {

using Range = std::optional<OffsetRange>;

TEST(RegexTests, CompileFailuresFollowEachOperationsRule) {
  struct Case {
    const char *name;
    std::string pattern;
    bool compiles;
  };
  const Case cases[] = {
      {"unbalanced open parenthesis", "(ab", false},
      {"unbalanced close parenthesis", "ab)", false},
      {"bad property", "\\p{NoSuchProperty}", false},
      {"unicode property and word boundary", "\\b\\p{L}+(?:-\\p{L}+)?\\b", true},
      {"empty pattern", "", true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    if (c.compiles) {
      EXPECT_NO_THROW(Pattern{c.pattern});
      EXPECT_NO_THROW(regex(c.pattern, true));
      continue;
    }
    EXPECT_THROW(Pattern{c.pattern}, RegexError);
    EXPECT_THROW(regex(c.pattern), RegexError);
    EXPECT_THROW(regex(c.pattern, true), RegexError);
    // A wrapped pattern that does not compile reports no match instead of failing.
    const Pattern unrelated("a");
    // The third argument supplies an engine compiled from "a", so construction succeeds despite
    // the bad text. That engine would match "a", so the empty results below show that the anchored
    // forms compile the pattern text themselves instead of using the engine they were given.
    const Pattern broken(c.pattern, false, unrelated.engine);
    EXPECT_FALSE(broken.wholeMatch("a").has_value());
    EXPECT_FALSE(broken.prefixMatch("a").has_value());
    // Changing the case setting needs a new compile; when that fails, the returned pattern stays
    // case-sensitive instead of throwing.
    EXPECT_FALSE(broken.ignoresCase(true).caseInsensitive);
  }
}

TEST(RegexTests, CompileErrorCarriesICUsErrorName) {
  try {
    Pattern("(ab");
    // Without this line, a constructor that returned normally would let the test pass with neither
    // check run.
    FAIL() << "compiled";
  } catch (const RegexError &error) {
    EXPECT_STREQ(error.what(), "U_REGEX_MISMATCHED_PAREN");
    EXPECT_EQ(error.code(), U_REGEX_MISMATCHED_PAREN);
  }
}

TEST(RegexTests, CaseSettingDecidesWhatMatches) {
  struct Case {
    const char *name;
    Pattern pattern;
    std::string text;
    bool caseInsensitive;
    bool contains;
  };
  const Pattern sensitive("ab");
  const Case cases[] = {
      {"regex ignoring case", regex("ab", true), "AB", true, true},
      {"regex with case", regex("ab", false), "AB", false, false},
      {"built-in pattern ignoring case", builtInPattern("ab", true), "xAbx", true, true},
      {"Pattern is case-sensitive", Pattern("ab"), "AB", false, false},
      {"ignoresCase on", sensitive.ignoresCase(true), "aB", true, true},
      {"ignoresCase off again", sensitive.ignoresCase(true).ignoresCase(false), "aB", false, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.pattern.caseInsensitive, c.caseInsensitive);
    EXPECT_EQ(c.pattern.contains(c.text), c.contains);
    EXPECT_EQ(contains(c.text, c.pattern), c.contains);
    // The anchored forms keep the case setting.
    EXPECT_EQ(c.pattern.wholeMatch(c.text).has_value(), c.contains && c.text.size() == 2);
  }
}

TEST(RegexTests, ReportsCapturesAndPositions) {
  struct Case {
    const char *name;
    std::string pattern;
    std::string text;
    // Index 0 is the whole match and the groups follow; nullopt marks a group that took no part,
    // which differs from an empty range such as {1, 1}.
    std::vector<Range> ranges; // byte offsets
    std::vector<Range> utf16;  // UTF-16 offsets
  };
  // The two range lists part ways once a character is not ASCII. U+1F600 takes four bytes but two
  // UTF-16 units, so the "x" after it is at byte 4 and unit 2. A truncated sequence of two bytes
  // becomes one U+FFFD, so together with the "b" it spans three bytes but two units.
  const Case cases[] = {
      {"absent group",
       "a(b)?c",
       "ac",
       {OffsetRange{0, 2}, std::nullopt},
       {OffsetRange{0, 2}, std::nullopt}},
      {"empty group that took part",
       "a(b*)c",
       "ac",
       {OffsetRange{0, 2}, OffsetRange{1, 1}},
       {OffsetRange{0, 2}, OffsetRange{1, 1}}},
      {"after an emoji outside the BMP",
       "x",
       "\U0001F600x",
       {OffsetRange{4, 5}},
       {OffsetRange{2, 3}}},
      {"accented letters",
       "(\u00e9+)",
       "a\u00e9\u00e9b",
       {OffsetRange{1, 5}, OffsetRange{1, 5}},
       {OffsetRange{1, 3}, OffsetRange{1, 3}}},
      {"emoji itself", ".", "\U0001F600", {OffsetRange{0, 4}}, {OffsetRange{0, 2}}},
      {"invalid UTF-8 matched as U+FFFD",
       "\uFFFD(b)",
       "a\xff"
       "b",
       {OffsetRange{1, 3}, OffsetRange{2, 3}},
       {OffsetRange{1, 3}, OffsetRange{2, 3}}},
      {"truncated sequence is one character",
       "^.b$",
       "\xe2\x82"
       "b",
       {OffsetRange{0, 3}},
       {OffsetRange{0, 2}}},
      {"empty match in empty text", "x*", "", {OffsetRange{0, 0}}, {OffsetRange{0, 0}}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const auto match = Pattern(c.pattern).firstMatch(c.text);
    ASSERT_TRUE(match.has_value());
    ASSERT_EQ(match->count(), c.ranges.size());
    const auto utf16 = Pattern(c.pattern).firstUTF16Match(c.text);
    ASSERT_TRUE(utf16.has_value());
    ASSERT_EQ(utf16->count(), c.utf16.size());
    EXPECT_EQ(match->utf16Offsets(c.text), *utf16);
    for (std::size_t g = 0; g < c.ranges.size(); ++g) {
      SCOPED_TRACE(g);
      const auto capture = (*match)[static_cast<std::ptrdiff_t>(g)];
      EXPECT_EQ(capture.range, c.ranges[g]);
      EXPECT_EQ(utf16->captures[g].range, c.utf16[g]);
      if (c.ranges[g]) {
        ASSERT_TRUE(capture.substring.has_value());
        // The substring is cut from the caller's bytes, not from the converted text: in the
        // invalid UTF-8 row it holds the original byte 0xFF, although the pattern matched it as
        // U+FFFD.
        EXPECT_EQ(*capture.substring,
                  c.text.substr(c.ranges[g]->start, c.ranges[g]->end - c.ranges[g]->start));
        EXPECT_EQ(utf16->captures[g].substring, capture.substring);
      } else {
        EXPECT_FALSE(capture.substring.has_value());
        EXPECT_FALSE(utf16->captures[g].substring.has_value());
      }
    }
    EXPECT_EQ(match->range(), *c.ranges[0]);
    EXPECT_EQ(match->substring(), *match->captures[0].substring);
  }
}

TEST(RegexTests, OutOfRangeSubscriptsGiveEmptyCaptures) {
  const auto match = Pattern("a(b)?c").firstMatch("ac");
  ASSERT_TRUE(match.has_value());
  EXPECT_EQ(match->count(), 2u);
  // One group plus the whole match makes 0 and 1 the valid subscripts; 2 is one past the end, and
  // a negative index must not wrap round to a large one.
  for (const std::ptrdiff_t i : {-1, 2, 5}) {
    SCOPED_TRACE(i);
    EXPECT_EQ((*match)[i], Match::Capture{});
    EXPECT_EQ(match->utf16Offsets("ac")[i], UTF16Match::Capture{});
  }
}

TEST(RegexTests, AnchoredMatchesFollowTheirWrappers) {
  struct Case {
    const char *name;
    std::string pattern;
    std::string text;
    std::optional<OffsetRange> whole;
    std::optional<OffsetRange> prefix;
  };
  // With "a|abc" the whole match has to go on to the second alternative, which works only if the
  // anchors enclose the alternation as a unit; the prefix form takes the first one that fits and
  // ends at 1. A plain $ would accept the position before a final line break, so the whole match
  // needs a stricter end.
  const Case cases[] = {
      {"whole text", "abc", "abc", OffsetRange{0, 3}, OffsetRange{0, 3}},
      {"final line break is not skipped", "abc", "abc\n", std::nullopt, OffsetRange{0, 3}},
      {"prefix only", "ab", "abc", std::nullopt, OffsetRange{0, 2}},
      {"not at start", "bc", "abc", std::nullopt, std::nullopt},
      {"alternation wrapped as one group", "a|abc", "abc", OffsetRange{0, 3}, OffsetRange{0, 1}},
      {"empty text", "a*", "", OffsetRange{0, 0}, OffsetRange{0, 0}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const Pattern pattern(c.pattern);
    const auto whole = pattern.wholeMatch(c.text);
    const auto prefix = pattern.prefixMatch(c.text);
    EXPECT_EQ(whole ? std::optional(whole->range()) : std::nullopt, c.whole);
    EXPECT_EQ(prefix ? std::optional(prefix->range()) : std::nullopt, c.prefix);
    EXPECT_EQ(wholeMatch(c.text, pattern), whole);
    EXPECT_EQ(prefixMatch(c.text, pattern), prefix);
  }
}

TEST(RegexTests, WrappedPatternsKeepGroupNumbers) {
  const auto match = Pattern("(a)(b)?").prefixMatch("ac");
  ASSERT_TRUE(match.has_value());
  // The whole match and two groups make three. A capturing group around the pattern would make
  // four and move "a" from group 1 to group 2.
  EXPECT_EQ(match->count(), 3u);
  EXPECT_EQ(match->captures[1].substring, "a");
  EXPECT_FALSE(match->captures[2].range.has_value());
}

TEST(RegexTests, FindsEveryMatchInOrder) {
  struct Case {
    const char *name;
    std::string pattern;
    std::string text;
    std::vector<std::string> found;
  };
  const Case cases[] = {
      {"runs", "a+", "aa_a", {"aa", "a"}},
      {"none", "z", "aa_a", {}},
      {"empty text", "a", "", {}},
      {"dot stops at line breaks", ".+", "ab\ncd", {"ab", "cd"}},
      {"anchors refer to the whole text", "^\\w+$", "ab\ncd", {}},
      {"words with unicode letters",
       "\\p{L}+",
       "\u00e9t\u00e9 \U0001D400x",
       {"\u00e9t\u00e9", "\U0001D400x"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const Pattern pattern(c.pattern);
    std::vector<std::string> found;
    for (const auto &match : pattern.matches(c.text))
      found.push_back(match.substring());
    EXPECT_EQ(found, c.found);
    std::vector<std::string> foundUTF16;
    for (const auto &match : pattern.utf16Matches(c.text))
      foundUTF16.push_back(match.substring());
    EXPECT_EQ(foundUTF16, c.found);
    EXPECT_EQ(matches(c.text, pattern).size(), c.found.size());
    EXPECT_EQ(firstMatch(c.text, pattern).has_value(), !c.found.empty());
    // The second argument ends the search after the first hit: the "runs" row gives 2 matches with
    // false and 1 with true.
    EXPECT_EQ(pattern.engine.matches(c.text, false).size(), c.found.size());
    EXPECT_EQ(pattern.engine.matches(c.text, true).size(), c.found.empty() ? 0u : 1u);
  }
}

TEST(RegexTests, CopiesShareTheEngine) {
  const Pattern pattern("a");
  const Pattern copy = pattern;
  // Equal addresses mean that copying a pattern shares the compiled regex and compiles nothing
  // again.
  EXPECT_EQ(copy.engine.regex.get(), pattern.engine.regex.get());
}

TEST(RegexTests, UnitMatchesAgreeWithTheUTF8Form) {
  struct Case {
    const char *name;
    std::string pattern;
    std::string text;
  };
  const Case cases[] = {
      {"ASCII groups", R"((\d+)-(\d+)?)", "a 12-34 b 5- c"},
      {"letters beyond the first plane", R"(\p{L}+)", "x \xF0\x9D\x90\x80\xF0\x9D\x90\x81 y"},
      {"look-behind at the text's start", R"((?<!\d)\d{2}(?!\d))", "12 345 67"},
      {"no match", "z", "abc"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const Pattern pattern(c.pattern);
    // The view below points into this string's buffer, so the string has to outlive both searches.
    const icu::UnicodeString converted = icu::UnicodeString::fromUTF8(c.text);
    const std::u16string_view units(converted.getBuffer(),
                                    static_cast<std::size_t>(converted.length()));
    EXPECT_EQ(pattern.utf16Matches(units), pattern.utf16Matches(c.text));
    EXPECT_EQ(pattern.firstUTF16Match(units), pattern.firstUTF16Match(c.text));
  }
}

TEST(RegexTests, SearchSeesTheWholeTextAroundItsStartAndLimit) {
  const std::u16string units = u"ab 12 3456 78";
  const Pattern pair(R"((?<!\d)\d{2}(?!\d))");
  UTF16Search search(pair, units);
  // From inside "3456" the look-behind still sees the digit before the start.
  auto next = search.next(6);
  ASSERT_TRUE(next.has_value());
  // From 6, "34" and "45" fail because a digit follows and "56" because a 4 comes before it, which
  // leaves "78" at 11.
  EXPECT_EQ(next->range(), (OffsetRange{11, 13}));
  EXPECT_EQ(next->substring(), "78");
  EXPECT_FALSE(search.next(12).has_value());
  EXPECT_FALSE(search.next(99).has_value());

  const Pattern digits(R"(\d+(?!\d))");
  UTF16Search run(digits, units);
  // Look-ahead sees past the limit: "34" is no match at 6, as "5" follows it.
  EXPECT_FALSE(run.startingAt(6, 8).has_value());
  auto whole = run.startingAt(6, 10);
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->range(), (OffsetRange{6, 10}));
  // Only a match that starts exactly at the start counts.
  EXPECT_FALSE(run.startingAt(5, 10).has_value());
  // A shorter end the pattern allows is found within the limit.
  const Pattern spaced(R"(\d+(?: \d+)*(?!\d))");
  UTF16Search groups(spaced, units);
  // Greedy matching first reaches "12 345" at the limit 9, but a "6" follows; giving up characters
  // step by step leads back to "12", which a space follows.
  auto shorter = groups.startingAt(3, 9);
  ASSERT_TRUE(shorter.has_value());
  EXPECT_EQ(shorter->substring(), "12");
  // Searching again after a region is set covers the whole text once more.
  auto again = groups.next(0);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->substring(), "12 3456 78");
}

TEST(RegexDeathTests, BuiltInPatternStopsOnAPatternThatDoesNotCompile) {
  // The death check runs the call in a child process, so the stop does not end the test run. The
  // same kind of pattern given to regex throws instead.
  EXPECT_DEATH(builtInPattern("(unbalanced"), "");
}

} // namespace
} // namespace vkl
