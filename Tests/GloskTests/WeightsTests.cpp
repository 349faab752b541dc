/*
 * Checks how raw weight bytes and their metadata become a Weights object, and how that object
 * ranks languages for a text. The models are small enough to work out by hand: load writes one out
 * as bytes and JSON and parses it back, so the ranking tests also depend on the parsing. A ranking
 * goes from bucket counts to a scaled sum of embedding rows, then through the linear layer and its
 * biases to a softmax over the allowed labels. The size test calls the parser directly, because it
 * needs the error and not a model.
 */
#include "Glosk/GloskError.hpp"
#include "Glosk/Weights.hpp"

#include "TinyModels.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vkl::glosk {
namespace {

using testing::TinyModel;

// B = 4, D = 2, L = 3, orders [1], scale 0.5. The unigrams of a marked "a" fall into buckets
// 1 (^), 0 (a) and 3 ($); bucket 2 is never hit.
TinyModel handModel() {
  TinyModel m;
  m.labels = {"xx", "yy", "zz"};
  m.numBuckets = 4;
  m.dimension = 2;
  m.orders = {1};
  m.scale = 0.5f;
  // One row of two values per bucket, in bucket order, so bucket 1 is (0, 3). The 100s sit in the
  // bucket that a marked "a" never reaches; a wrong bucket index would swamp the expected scores.
  m.embedding = {2, -1, 0, 3, 100, 100, -4, 1};
  // One row of two values per label: xx reads h[0], yy reads h[1] and zz takes their mean. With h
  // = [-2, 3] that gives -2, 3 and 0.5 before the biases are added.
  m.weights = {1, 0, 0, 1, 0.5f, 0.5f};
  m.biases = {0, 0.25f, -1};
  return m;
}

Weights load(const TinyModel &m) {
  // These bytes die with the function, so the returned Weights must not point into them.
  const auto bytes = m.weightBytes();
  return Weights::fromBytes(bytes, Metadata::fromJSON(m.metadataJSON()));
}

TEST(WeightsTests, CutsTheThreeSections) {
  const Weights w = load(handModel());
  EXPECT_EQ(w.embedding, (std::vector<std::int8_t>{2, -1, 0, 3, 100, 100, -4, 1}));
  EXPECT_EQ(w.linearWeight, (std::vector<float>{1, 0, 0, 1, 0.5f, 0.5f}));
  EXPECT_EQ(w.linearBias, (std::vector<float>{0, 0.25f, -1}));
  EXPECT_EQ(w.labels, (std::vector<std::string>{"xx", "yy", "zz"}));
  EXPECT_EQ(w.numBuckets, 4);
  EXPECT_EQ(w.dimension, 2);
  EXPECT_EQ(w.scale, 0.5f);
}

TEST(WeightsTests, RefusesAWeightFileOfTheWrongSize) {
  const TinyModel m = handModel();
  const Metadata meta = Metadata::fromJSON(m.metadataJSON());
  const auto good = m.weightBytes(); // 8 + 4 * (6 + 3) = 44 bytes
  ASSERT_EQ(good.size(), 44u);
  struct Case {
    const char *name;
    std::size_t size;
    const char *message;
  };
  const Case cases[] = {
      {"one byte short", 43, "weights file is 43 bytes, expected 44 for this metadata"},
      {"one byte long", 45, "weights file is 45 bytes, expected 44 for this metadata"},
      {"empty", 0, "weights file is 0 bytes, expected 44 for this metadata"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> bytes = good;
    // Shrinking drops bytes from the tail and growing appends a zero; the bytes that stay are
    // unchanged, so only the length can be the reason for a refusal.
    bytes.resize(c.size);
    try {
      Weights::fromBytes(bytes, meta);
      ADD_FAILURE() << "accepted";
    } catch (const GloskError &e) {
      EXPECT_EQ(e.errorCase(), GloskError::Case::weightsSizeMismatch);
      EXPECT_STREQ(e.what(), c.message);
      EXPECT_EQ(e.expectedSize(), 44);
      EXPECT_EQ(e.actualSize(), static_cast<std::int64_t>(c.size));
    }
  }
}

// The size check is fatal because the loop indexes both lists; it leaves this helper only, not the
// calling test. The tolerance of 1e-12 needs a softmax computed in double, since float keeps only
// about seven digits.
void expectRanking(const std::vector<Prediction> &got,
                   const std::vector<std::pair<const char *, double>> &expected) {
  ASSERT_EQ(got.size(), expected.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].language, expected[i].first) << "at " << i;
    EXPECT_NEAR(got[i].probability, expected[i].second, 1e-12) << "at " << i;
  }
}

// A label that is not allowed leaves the softmax sum as well as the list. For "a a" with xx and
// zz, the scores -2 and -0.5 give zz 0.6065 / (0.1353 + 0.6065) ≈ 0.8176, against 0.0229 when yy
// takes part. topK cuts only afterwards: with topK 1, yy keeps its 0.972 and does not become 1.
TEST(WeightsTests, RanksByTheSoftmaxOfTheAllowedLanguages) {
  const Weights w = load(handModel());
  const std::set<std::string> all{"xx", "yy", "zz"};
  struct Case {
    const char *name;
    const char *text;
    std::set<std::string> allowed;
    std::int64_t topK;
    std::vector<std::pair<const char *, double>> expected;
  };
  // Worked by hand: "a a" counts each of buckets 0, 1, 3 twice, so s = 1 and h = [-2, 3];
  // z = (-2, 3.25, -0.5). "a" has s = 0.5: h = [-1, 1.5], z = (-1, 1.75, -0.75).
  const Case cases[] = {
      {"counts scale the rows",
       "a a",
       all,
       3,
       {{"yy", 0.972039040143899}, {"zz", 0.02286016710822325}, {"xx", 0.005100792747877722}}},
      {"single occurrences",
       "a",
       all,
       3,
       {{"yy", 0.8725905572715923}, {"zz", 0.07162659469286574}, {"xx", 0.05578284803554197}}},
      {"empty text ranks the biases",
       "",
       all,
       3,
       {{"yy", 0.48418985050779795}, {"xx", 0.3770874347306995}, {"zz", 0.13872271476150247}}},
      {"shares of the allowed languages only",
       "a a",
       {"xx", "zz"},
       3,
       {{"zz", 0.8175744761936437}, {"xx", 0.18242552380635632}}},
      {"topK cuts the list", "a a", all, 1, {{"yy", 0.972039040143899}}},
      {"topK above the allowed count gives all",
       "a a",
       {"xx", "zz"},
       10,
       {{"zz", 0.8175744761936437}, {"xx", 0.18242552380635632}}},
      {"a single allowed language is certain", "a", {"xx"}, 3, {{"xx", 1.0}}},
      {"labels outside the model are ignored", "a", {"xx", "qq"}, 3, {{"xx", 1.0}}},
      {"topK 0", "a", all, 0, {}},
      {"nothing allowed", "a", {}, 3, {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    expectRanking(w.rank(c.text, c.allowed, c.topK), c.expected);
  }
}

// The allowed set iterates as aa, bb, cc while the model lists cc first, so the expected order
// shows that ties follow the model's labels and not the set.
TEST(WeightsTests, EqualScoresKeepLabelOrder) {
  const Weights w = load(testing::biasOnlyModel({"cc", "aa", "bb"}, {1, 1, 1}));
  expectRanking(w.rank("anything", {"aa", "bb", "cc"}, 3),
                {{"cc", 1.0 / 3}, {"aa", 1.0 / 3}, {"bb", 1.0 / 3}});
}

TEST(WeightsTests, SortsANaNScoreLast) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The NaN belongs to the first label, so a sort that left the order alone would fail here. Both
  // < and > are false against NaN, so a plain comparison is no valid ordering for std::sort and
  // NaN needs a rule of its own.
  const Weights w = load(testing::biasOnlyModel({"aa", "bb", "cc"}, {nan, 2, 1}));
  const auto ranked = w.rank("x", {"aa", "bb", "cc"}, 3);
  ASSERT_EQ(ranked.size(), 3u);
  EXPECT_EQ(ranked[0].language, "bb");
  EXPECT_EQ(ranked[1].language, "cc");
  EXPECT_EQ(ranked[2].language, "aa");
}

TEST(WeightsTests, AnUnbiasedAnswerHoldsAsTheTextGrows) {
  // B = 4, D = 2, orders [1]: "a" hits buckets 0 (a), 1 (^) and 3 ($); only bucket 0 carries
  // weight, towards xx. The score of xx is the count of "a", so repeating the text scales every
  // score alike and cannot reorder them; a bias is a fixed amount that the growing scores
  // outweigh, so with one the answer turns.
  struct Case {
    const char *name;
    std::vector<float> biases;
    const char *text;
    const char *language;
  };
  const Case cases[] = {
      {"no bias, once", {0, 0}, "a", "xx"},
      {"no bias, repeated", {0, 0}, "a a a a a a a a", "xx"},
      {"no bias, lengthened with neutral words", {0, 0}, "a bb a bb a bb", "xx"},
      {"a prior for yy, short text", {0, 2}, "a", "yy"},
      {"the same prior outweighed by the repeated text", {0, 2}, "a a a", "xx"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    TinyModel m;
    m.labels = {"xx", "yy"};
    m.numBuckets = 4;
    m.dimension = 2;
    m.orders = {1};
    m.scale = 1;
    // With scale 1 and the identity weights below, each "a" adds (1, 0) to h: xx scores the count
    // and yy only its bias. Against a bias of 2, "a" loses 1 to 2 and "a a a" wins 3 to 2.
    m.embedding = {1, 0, 0, 0, 0, 0, 0, 0};
    m.weights = {1, 0, 0, 1};
    m.biases = c.biases;
    const auto ranked = load(m).rank(c.text, {"xx", "yy"}, 2);
    ASSERT_EQ(ranked.size(), 2u);
    EXPECT_EQ(ranked[0].language, c.language);
  }
}

} // namespace
} // namespace vkl::glosk
