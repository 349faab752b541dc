/*
 * Pins down how text becomes hashed rows, stage by stage: normalized text, then a list of prefixed
 * feature strings, then buckets, signs and importance values. Most tests loop over a table of
 * cases, with SCOPED_TRACE naming the one that fails. Feature lists are compared in order, because
 * cutting at maxFeatures keeps the first ones and a changed order would change which survive. The
 * limit tests compare encodings of one text under different settings, so they rely on a hash not
 * depending on how many hashes are asked for.
 */
#include "Pikto/NGram.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

namespace vkl::pikto {
namespace {

using Features = std::vector<std::string>;

std::vector<std::string> withPrefix(const Features &features, const std::string &prefix) {
  std::vector<std::string> kept;
  // Searching backwards from position 0 can match only at position 0, so rfind works as a
  // starts-with test. copy_if keeps the order, which the callers compare.
  std::copy_if(features.begin(), features.end(), std::back_inserter(kept),
               [&](const std::string &f) { return f.rfind(prefix, 0) == 0; });
  return kept;
}

TEST(NGramTests, FeaturesFollowTheScriptOfEachToken) {
  struct Case {
    const char *name;
    std::string text;
    Features features;
  };
  // Latin grams run over the word wrapped in < and >, so "ab" becomes "<ab>" and gives two 3-grams
  // and one 4-gram. The fallback feature ends in a zero byte, hence the explicit length 3: built
  // from a plain C string it would stop after "w:".
  const Case cases[] = {
      {"punctuation and emoji only give the fallback",
       "!!! \xF0\x9F\x8E\x89 ...",
       {std::string("w:\0", 3)}},
      {"the empty text gives the fallback", "", {std::string("w:\0", 3)}},
      {"one Latin letter: its word and a single 3-gram", "a", {"w:a", "g:<a>"}},
      {"two letters", "ab", {"w:ab", "g:<ab", "g:ab>", "g:<ab>"}},
      {"full-width upper case folds to plain lower case",
       "\xEF\xBC\xA1\xEF\xBC\xA2", // "ＡＢ"
       {"w:ab", "g:<ab", "g:ab>", "g:<ab>"}},
      {"a Latin token with one katakana is CJK throughout",
       "ab\xE3\x82\xA2", // "abア"
       {"c:a", "c:b", "c:\xE3\x82\xA2", "c:ab", "c:b\xE3\x82\xA2"}},
      {"Thai with Devanagari is Southeast Asian",
       "\xE0\xB8\x81\xE0\xA4\x95", // "กक"
       {"s:\xE0\xB8\x81\xE0\xA4\x95"}},
      {"Thai grams of lengths 2 to 4",
       "\xE0\xB8\x81\xE0\xB8\x82\xE0\xB8\x84", // "กขค"
       {"s:\xE0\xB8\x81\xE0\xB8\x82", "s:\xE0\xB8\x82\xE0\xB8\x84",
        "s:\xE0\xB8\x81\xE0\xB8\x82\xE0\xB8\x84"}},
      {"Hangul without a trailing consonant: one jamo 2-gram",
       "\xEA\xB0\x80", // "가"
       {"j:\xE1\x84\x80\xE1\x85\xA1", "c:\xEA\xB0\x80"}},
      {"Hangul with a trailing consonant: two 2-grams and a 3-gram",
       "\xEA\xB0\x81", // "각"
       {"j:\xE1\x84\x80\xE1\x85\xA1", "j:\xE1\x85\xA1\xE1\x86\xA8",
        "j:\xE1\x84\x80\xE1\x85\xA1\xE1\x86\xA8", "c:\xEA\xB0\x81"}},
      {"Devanagari clusters join marks and follow a virama",
       "\xE0\xA4\xA8\xE0\xA4\xAE\xE0\xA4\xB8\xE0\xA5\x8D\xE0\xA4\xA4\xE0\xA5\x87", // "नमस्ते"
       {"a:\xE0\xA4\xA8\xE0\xA4\xAE\xE0\xA4\xB8\xE0\xA5\x8D\xE0\xA4\xA4\xE0\xA5\x87",
        "k:\xE0\xA4\xA8", "k:\xE0\xA4\xAE", "k:\xE0\xA4\xB8\xE0\xA5\x8D\xE0\xA4\xA4\xE0\xA5\x87",
        "k:<\xE0\xA4\xA8", "k:\xE0\xA4\xA8\xE0\xA4\xAE",
        "k:\xE0\xA4\xAE\xE0\xA4\xB8\xE0\xA5\x8D\xE0\xA4\xA4\xE0\xA5\x87",
        "k:\xE0\xA4\xB8\xE0\xA5\x8D\xE0\xA4\xA4\xE0\xA5\x87>", "k:<\xE0\xA4\xA8\xE0\xA4\xAE",
        "k:\xE0\xA4\xA8\xE0\xA4\xAE\xE0\xA4\xB8\xE0\xA5\x8D\xE0\xA4\xA4\xE0\xA5\x87",
        "k:\xE0\xA4\xAE\xE0\xA4\xB8\xE0\xA5\x8D\xE0\xA4\xA4\xE0\xA5\x87>"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(NGram::features(c.text), c.features);
  }
}

TEST(NGramTests, TokensSplitAtEverythingButLettersMarksAndNumbers) {
  struct Case {
    const char *name;
    std::string text;
    Features words;
  };
  // The emoji literal is cut before "c" because a hex escape swallows the hex digits that follow
  // it, and c is one. The accent case goes in as e plus U+0301 and must come out as the single
  // character U+00E9, so composition comes before the word feature is made.
  const Case cases[] = {
      {"underscore and hyphen split, digits stay", "foo_bar-9x", {"w:foo", "w:bar", "w:9x"}},
      {"symbols and emoji split",
       "a+b\xF0\x9F\x98\x80"
       "c",
       {"w:a", "w:b", "w:c"}},
      {"a combining mark stays in its word", "cafe\xCC\x81!", {"w:caf\xC3\xA9"}},
      {"white space of any kind", " one\ttwo\n\xC2\xA0three ", {"w:one", "w:two", "w:three"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(withPrefix(NGram::features(c.text), "w:"), c.words);
  }
  // Grams of a longer word: every 3-gram, then every 4-gram, then every 5-gram.
  EXPECT_EQ(withPrefix(NGram::features("abcd"), "g:"),
            (Features{"g:<ab", "g:abc", "g:bcd", "g:cd>", "g:<abc", "g:abcd", "g:bcd>", "g:<abcd",
                      "g:abcd>"}));
}

TEST(NGramTests, NormalizationFoldsCaseCompatibilityAndWhiteSpace) {
  struct Case {
    const char *name;
    std::string text;
    std::string normalized;
  };
  // White space at either end is dropped, not reduced to one space. A combining mark typed after a
  // space is swallowed with it: "a", space, U+0301, "z" gives "a z".
  const Case cases[] = {
      {"runs of white space become one space", "  Hello\t\n WORLD  ", "hello world"},
      {"full-width letters and digits", "\xEF\xBC\xA8\xEF\xBC\x91", "h1"},
      {"full lower-casing expands a dotted capital I", "\xC4\xB0", "i\xCC\x87"},
      {"a mark after a space goes with the space", "a \xCC\x81z", "a z"},
      {"only white space", " \t\r\n", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(NGram::normalize(c.text), c.normalized);
  }
}

TEST(NGramTests, HashesAreSeededFNVWithSignsFromTheTopBit) {
  // Values of the definition over the bytes 77 3A 00 ("w:" and a zero byte) and "g:<a>",
  // computed independently of this code.
  const NGram::Encoding fallback = NGram::encode("\xF0\x9F\x8E\x89", 1000, 5, 97, 8);
  // Asserted rather than expected, because the next lines index row 0.
  ASSERT_EQ(fallback.buckets.size(), 1u);
  EXPECT_EQ(fallback.buckets[0], (std::vector<std::int32_t>{319, 357, 515, 591, 817}));
  EXPECT_EQ(fallback.signs[0], (std::vector<float>{-1, 1, -1, -1, 1}));
  EXPECT_EQ(fallback.importance, (std::vector<std::int32_t>{33}));

  const NGram::Encoding letter = NGram::encode("A", 1000, 5, 97, 8);
  ASSERT_EQ(letter.buckets.size(), 2u); // "w:a", "g:<a>"
  EXPECT_EQ(letter.buckets[1], (std::vector<std::int32_t>{584, 554, 620, 344, 134}));
  EXPECT_EQ(letter.signs[1], (std::vector<float>{1, 1, -1, 1, 1}));
  EXPECT_EQ(letter.importance[1], 67);
}

TEST(NGramTests, LimitsShapeTheRows) {
  struct Case {
    const char *name;
    int nHashes;
    int maxFeatures;
    std::size_t rows;
  };
  // "hello" has 13 features.
  const Case cases[] = {
      {"the cut keeps the first features", 3, 4, 4},
      {"a cut above the count keeps all", 2, 100, 13},
      {"maxFeatures 0 gives nothing", 2, 0, 0},
      {"a negative maxFeatures gives nothing", 2, -3, 0},
      {"nHashes 0 keeps the importance", 0, 100, 13},
  };
  // The wrapped word "<hello>" has 7 characters, so 5 + 4 + 3 grams and the word itself make 13
  // features, and a limit of 100 cuts nothing. A smaller encoding must equal the top left corner
  // of this one: 3 hashes and 4 features give the first 3 columns of the first 4 rows.
  const NGram::Encoding full = NGram::encode("hello", 50, 5, 7, 100);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const NGram::Encoding e = NGram::encode("hello", 50, c.nHashes, 7, c.maxFeatures);
    ASSERT_EQ(e.buckets.size(), c.rows);
    ASSERT_EQ(e.signs.size(), c.rows);
    ASSERT_EQ(e.importance.size(), c.rows);
    for (std::size_t r = 0; r < c.rows; ++r) {
      // With nHashes 0 the rows exist but are empty, so the inner loop is skipped and only the
      // importance is compared.
      EXPECT_EQ(e.buckets[r].size(), static_cast<std::size_t>(c.nHashes));
      EXPECT_EQ(e.signs[r].size(), static_cast<std::size_t>(c.nHashes));
      EXPECT_EQ(e.importance[r], full.importance[r]);
      for (std::size_t j = 0; j < e.buckets[r].size(); ++j) {
        EXPECT_EQ(e.buckets[r][j], full.buckets[r][j]);
        EXPECT_LT(e.buckets[r][j], 50);
        EXPECT_GE(e.buckets[r][j], 0);
      }
    }
  }
  // Rows written in place leave what follows the features alone, and refuse short arrays.
  std::vector<std::int32_t> buckets(6, -7), importance(3, -7);
  std::vector<float> signs(6, 9.0f);
  // Rows lie one after another, with hash j of row r at r * 2 + j. Three rows need 6 slots; "a"
  // has two features and fills slots 0 to 3, so 4 and 5 keep their marker values.
  ASSERT_EQ(NGram::encodeRows("a", 50, 2, 7, 3, buckets, signs, importance), 2u);
  const NGram::Encoding letter = NGram::encode("a", 50, 2, 7, 3);
  EXPECT_EQ(buckets,
            (std::vector<std::int32_t>{letter.buckets[0][0], letter.buckets[0][1],
                                       letter.buckets[1][0], letter.buckets[1][1], -7, -7}));
  EXPECT_EQ(signs[4], 9.0f);
  EXPECT_EQ(importance,
            (std::vector<std::int32_t>{letter.importance[0], letter.importance[1], -7}));
  // Room is checked against maxFeatures, not the features found: 4 rows of 2 hashes need 8 slots
  // and only 6 exist, so this throws although "a" would fill just 4.
  EXPECT_THROW(NGram::encodeRows("a", 50, 2, 7, 4, buckets, signs, importance),
               std::invalid_argument);
  // Refused in turn: a sixth hash, zero buckets and zero importance buckets.
  EXPECT_THROW(NGram::encode("a", 10, 6, 10, 4), std::invalid_argument);
  EXPECT_THROW(NGram::encode("a", 0, 1, 10, 4), std::invalid_argument);
  EXPECT_THROW(NGram::encode("a", 10, 1, 0, 4), std::invalid_argument);
}

TEST(NGramTests, BucketsUseTheWholeUnsignedRange) {
  // Bucket counts up to 2^31 give values that still fit a signed 32-bit integer.
  const NGram::Encoding e =
      NGram::encode("many words in this text", 2147483648u, 5, 2147483648u, 64);
  // With 2^31 buckets the largest index is 2147483647, exactly the int32 maximum. A hash reduced
  // as a signed number could turn up here as a negative index.
  for (const auto &row : e.buckets)
    for (std::int32_t b : row)
      EXPECT_GE(b, 0);
  for (std::int32_t b : e.importance)
    EXPECT_GE(b, 0);
}

} // namespace
} // namespace vkl::pikto
