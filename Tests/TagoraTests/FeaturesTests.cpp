/*
 * Checks the two halves of the classifier's input: hashed n-gram counts and the pooled embedding.
 * N-gram expectations are written as plain feature lists and hashed by a separate bitwise CRC, so
 * an error in the tested hash cannot hide in the expected values. Lower-casing is compared with
 * ICU over the Unicode code points, by the words it yields. The embedding tests cover pooling by
 * hand-computed rows, then how strictly the metadata is read.
 */
#include "Tagora/Embedding.hpp"
#include "Tagora/NGrams.hpp"
#include "Tagora/TagoraError.hpp"

#include "PlatformSupport/UTF8.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace vkl::tagora {
namespace {

// CRC-32 of IEEE 802.3 bit by bit, independent of the table-driven one under test.
std::uint32_t referenceCRC(const std::string &bytes) {
  // The register starts as all ones and is inverted at the end, as this CRC requires.
  std::uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char byte : bytes) {
    crc ^= byte;
    // Subtracting the low bit from 0 gives a mask of all zeros or all ones, so the polynomial is
    // applied just when a 1 is shifted out.
    for (int bit = 0; bit < 8; ++bit)
      crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// The unit-length count vector of the listed features.
std::vector<float> expectedCounts(const std::vector<std::string> &features, int dim) {
  // Each feature adds 1 to the element at its CRC modulo dim, and the vector is then divided by
  // its length. Two features seen once and one seen twice give a length of sqrt(1 + 1 + 4). With
  // no features the sum is 0 and the division is skipped, which would otherwise give NaN.
  std::vector<float> counts(static_cast<std::size_t>(dim), 0.0f);
  for (const std::string &feature : features)
    counts[referenceCRC(feature) % static_cast<std::uint32_t>(dim)] += 1.0f;
  float sum = 0;
  for (float value : counts)
    sum += value * value;
  if (sum > 0)
    for (float &value : counts)
      value /= std::sqrt(sum);
  return counts;
}

void expectNear(const std::vector<float> &actual, const std::vector<float> &expected) {
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t i = 0; i < actual.size(); ++i)
    EXPECT_NEAR(actual[i], expected[i], 1e-6) << "element " << i;
}

TEST(TagoraNGramsTests, CountsWordsPairsAndMarkedCharacterGrams) {
  // The standard check value of CRC-32, tested first because the expectations below rest on this
  // function.
  ASSERT_EQ(referenceCRC("123456789"), 0xCBF43926u);
  constexpr int dim = 1 << 16; // wide enough that the listed features do not collide
  struct Case {
    const char *name;
    std::string text;
    std::vector<std::string> features;
  };
  // Each word counts as itself and, between the marks ^ and $, as a whole; the marked form also
  // gives its grams of 3, 4 and 5 characters. Neighbouring words add a pair joined by an
  // underscore. For "na" the marked form has four characters, so it appears once as a whole and
  // once as its own 4-gram, beside ^na and na$.
  const Case cases[] = {
      {"a word of one letter: ^x$ twice, as itself and as its 3-gram", "x", {"x", "^x$", "^x$"}},
      {"the apostrophe stays inside a word",
       "don't",
       {"don't", "^don't$", "^do", "don", "on'", "n't", "'t$", "^don", "don'", "on't", "n't$",
        "^don'", "don't", "on't$"}},
      {"a non-ASCII letter splits a word",
       "na\xC3\xAFve",
       {"na", "ve", "na_ve", "^na$", "^na", "na$", "^na$", "^ve$", "^ve", "ve$", "^ve$"}},
      {"case and punctuation do not count",
       "Go, GO!",
       {"go", "go", "go_go", "^go$", "^go", "go$", "^go$", "^go$", "^go", "go$", "^go$"}},
      {"digits are word characters",
       "b2b",
       {"b2b", "^b2b$", "^b2", "b2b", "2b$", "^b2b", "b2b$", "^b2b$"}},
      {"the default lower-case mapping: KELVIN SIGN is k, A-grave is no word character",
       "\xE2\x84\xAA"
       "\xC3\x80"
       "b",
       {"k", "b", "k_b", "^k$", "^k$", "^b$", "^b$"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    expectNear(NGrams::features(c.text, dim), expectedCounts(c.features, dim));
  }
}

// The maximal runs of a-z, 0-9 and "'" in `text`.
std::vector<std::string> wordsOf(const std::string &text) {
  // Starts with one empty word to fill. A separator opens a new word only if the last has letters,
  // so "a--b" gives a and b with no empty word between.
  std::vector<std::string> words(1);
  for (char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '\'') {
      words.back().push_back(c);
    } else if (!words.back().empty()) {
      words.emplace_back();
    }
  }
  // A trailing separator, or a text without any word, leaves an empty last word to remove.
  if (words.back().empty())
    words.pop_back();
  return words;
}

TEST(TagoraNGramsTests, FindsTheWordsOfTheFullLowerCaseMappingOfEveryCodePoint) {
  for (char32_t c = 1; c <= 0x10FFFF; ++c) {
    // Surrogates are not characters and have no valid UTF-8 form.
    if (c >= 0xD800 && c <= 0xDFFF)
      continue;
    // The letters on both sides show whether the code point joins them into one word or splits
    // them.
    std::string text = "A";
    appendUTF8(text, c);
    text += "B";
    icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(text);
    unicode.toLower(icu::Locale::getRoot());
    std::string lowered;
    unicode.toUTF8String(lowered);
    // Words are compared rather than whole strings, so the tested function is free to differ in
    // characters that only separate words. The assertion is fatal to stop at the first mismatch
    // instead of reporting a flood.
    ASSERT_EQ(wordsOf(NGrams::lowercased(text)), wordsOf(lowered))
        << "U+" << std::hex << static_cast<std::uint32_t>(c);
  }
  // U+0130 lower-cases to i and a combining dot, and the dot ends the word, hence i and stanbul.
  // The invalid byte FF separates words too. Its literal is closed before DON'T because a hex
  // escape would take the D as another digit.
  EXPECT_EQ(wordsOf(NGrams::lowercased("caf\xC3\xA9 \xC4\xB0stanbul \xFF"
                                       "DON'T")),
            (std::vector<std::string>{"caf", "i", "stanbul", "don't"}));
}

TEST(TagoraNGramsTests, LeavesTextsWithoutWordsAtZero) {
  struct Case {
    const char *name;
    std::string text;
  };
  const Case cases[] = {
      {"the empty text", ""},
      {"only punctuation and spaces", " -- ?! "},
      {"a script without Latin letters", "\xD0\xBF\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(NGrams::features(c.text, 32), std::vector<float>(32, 0.0f));
  }
  // A width of 0 or less has no element to count in, so the result is empty rather than a division
  // by zero.
  EXPECT_TRUE(NGrams::features("word", 0).empty());
  EXPECT_TRUE(NGrams::features("word", -3).empty());
  // A small width folds features together: the vector still has unit length.
  const std::vector<float> folded = NGrams::features("the quick brown fox", 3);
  float sum = 0;
  for (float value : folded)
    sum += value * value;
  EXPECT_NEAR(sum, 1.0f, 1e-6);
  // So does one element counted tens of thousands of times.
  std::string repeated;
  // 6000 words give 18000 counts for a and its marked forms, and 5999 pairs, so the single element
  // reaches 23999 before it is scaled to 1.
  for (int i = 0; i < 6000; ++i)
    repeated += "a ";
  EXPECT_EQ(NGrams::features(repeated, 1), std::vector<float>{1.0f});
}

std::string meta(int dim, double scale, bool normalize) {
  return nlohmann::json{{"vocab_size", 3}, {"dim", dim}, {"scale", scale}, {"normalize", normalize}}
      .dump();
}

// Negative values wrap to their byte form, so -4 is stored as 252 and has to be read back as
// signed.
std::vector<std::uint8_t> table(const std::vector<std::int8_t> &values) {
  return std::vector<std::uint8_t>(values.begin(), values.end());
}

TEST(TagoraEmbeddingTests, PoolsTheScaledRowsOfKnownIDs) {
  // Three rows of width 2: (2, -4), (6, 0), (-128, 127).
  const std::vector<std::uint8_t> rows = table({2, -4, 6, 0, -128, 127});
  struct Case {
    const char *name;
    bool normalize;
    std::vector<int> ids;
    std::vector<float> pooled;
  };
  // Ids 0 and 1 average to (4, -2), which the scale of 0.5 turns into (2, -1). Skipped ids do not
  // enter the divisor either: {0, 3, 99, -1, 1} gives the same result as {0, 1}.
  const Case cases[] = {
      {"one row, scaled", false, {2}, {-64.0f, 63.5f}},
      {"the plain average", false, {0, 1}, {2.0f, -1.0f}},
      {"a repeated id counts twice", false, {0, 0, 1}, {5.0f / 3.0f, -4.0f / 3.0f}},
      {"ids past the last row and negative ids are skipped",
       false,
       {0, 3, 99, -1, 1},
       {2.0f, -1.0f}},
      {"nothing known gives zeros", false, {3, -5}, {0.0f, 0.0f}},
      {"no ids gives zeros", true, {}, {0.0f, 0.0f}},
      {"normalised to unit length",
       true,
       {0, 1},
       {2.0f / std::sqrt(5.0f), -1.0f / std::sqrt(5.0f)}},
      {"a zero average stays zero when normalising", true, {99}, {0.0f, 0.0f}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const Embedding embedding(rows, meta(2, 0.5, c.normalize));
    EXPECT_EQ(embedding.rows.size(), 6u);
    expectNear(embedding.pool(c.ids), c.pooled);
  }
  // A table that ends inside a row: the partial row is never read.
  const Embedding partial(table({1, 1, 9}), meta(2, 1.0, false));
  // Three bytes at width 2 hold one whole row, so id 1 is skipped although the metadata announces
  // three rows. The row count follows the table's length.
  expectNear(partial.pool(std::vector<int>{1, 0}), {1.0f, 1.0f});
  // Width 0 takes every id and gives an empty vector.
  EXPECT_TRUE(Embedding(rows, meta(0, 1.0, true)).pool(std::vector<int>{0, 1}).empty());
}

TEST(TagoraEmbeddingTests, ReadsItsMetadataStrictly) {
  const std::vector<std::uint8_t> rows = table({1, 2});
  struct Case {
    const char *name;
    std::string json;
  };
  // A plain conversion in the JSON library would turn 2.5 into 2 and true into 1, so the types
  // have to be checked before the values are taken.
  const Case wrongTypes[] = {
      {"not JSON", "{"},
      {"a missing key", R"({"vocab_size": 1, "dim": 2, "scale": 1})"},
      {"dim written as 2.5", R"({"vocab_size": 1, "dim": 2.5, "scale": 1, "normalize": true})"},
      {"dim written as true", R"({"vocab_size": 1, "dim": true, "scale": 1, "normalize": true})"},
      {"vocab_size a string", R"({"vocab_size": "1", "dim": 2, "scale": 1, "normalize": true})"},
      {"scale a string", R"({"vocab_size": 1, "dim": 2, "scale": "1", "normalize": true})"},
      {"scale out of the float range",
       R"({"vocab_size": 1, "dim": 2, "scale": 1e300, "normalize": true})"},
      {"normalize written as 1", R"({"vocab_size": 1, "dim": 2, "scale": 1, "normalize": 1})"},
      {"an array", "[]"},
  };
  for (const Case &c : wrongTypes) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(Embedding(rows, c.json), nlohmann::json::exception);
  }
  // These values have the right type but lie outside the range, 1048577 being one above 2^20. They
  // give a TagoraError rather than a JSON exception.
  for (const char *json : {R"({"vocab_size": 1, "dim": -1, "scale": 1, "normalize": true})",
                           R"({"vocab_size": 1, "dim": 1048577, "scale": 1, "normalize": true})"}) {
    SCOPED_TRACE(json);
    try {
      Embedding embedding(rows, json);
      ADD_FAILURE() << "accepted";
    } catch (const TagoraError &error) {
      EXPECT_EQ(error.errorCase(), TagoraError::Case::modelNotFound);
    }
  }
  // A vocab_size of 7 beside a one-row table is accepted, and unknown keys are ignored.
  const Embedding read(rows, R"({"vocab_size": 7, "dim": 2, "scale": 0.25, "normalize": false,
                                 "extra": [1]})");
  EXPECT_EQ(read.dim, 2);
  EXPECT_EQ(read.scale, 0.25f);
  EXPECT_FALSE(read.normalize);
}

} // namespace
} // namespace vkl::tagora
