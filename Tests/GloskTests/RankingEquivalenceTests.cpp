// Ranking is written for speed (one hash per window start, buckets counted in a table or rows
// added as integers, a few labels scored at once); these tests hold it to the plain reading of the
// scoring rules, bit for bit, on models whose shapes take every path.
#include "Glosk/Hashing.hpp"
#include "Glosk/Weights.hpp"
#include "PlatformSupport/UTF8.hpp"

#include "TinyModels.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

namespace vkl::glosk {
namespace {

using testing::TinyModel;

// The rules as written: counted buckets in ascending order, float32 sums, a softmax in double
// and a stable sort.
std::vector<Prediction> plainRank(const Weights &w, const std::string &text,
                                  const std::set<std::string> &allowed, std::int64_t topK) {
  const auto d = static_cast<std::size_t>(w.dimension);
  std::vector<float> h(d, 0.0f);
  for (const auto &[bucket, count] : Hashing::buckets(text, w.numBuckets, w.ngramOrders)) {
    const float s = w.scale * static_cast<float>(count);
    for (std::size_t j = 0; j < d; ++j) {
      h[j] = s * static_cast<float>(w.embedding[bucket * d + j]) + h[j];
    }
  }
  std::vector<std::pair<std::size_t, float>> z;
  for (std::size_t i = 0; i < w.labels.size(); ++i) {
    if (allowed.contains(w.labels[i])) {
      float sum = w.linearBias[i];
      for (std::size_t j = 0; j < d; ++j) {
        sum = sum + w.linearWeight[i * d + j] * h[j];
      }
      z.emplace_back(i, sum);
    }
  }
  if (z.empty() || topK == 0) {
    return {};
  }
  float m = z[0].second;
  for (const auto &p : z) {
    m = std::max(m, p.second);
  }
  std::vector<std::pair<std::size_t, double>> e;
  double total = 0;
  for (const auto &p : z) {
    const float difference = p.second - m;
    e.emplace_back(p.first, std::exp(static_cast<double>(difference)));
    total += e.back().second;
  }
  std::stable_sort(e.begin(), e.end(),
                   [](const auto &a, const auto &b) { return a.second > b.second; });
  std::vector<Prediction> out;
  for (std::size_t i = 0; i < e.size() && i < static_cast<std::size_t>(topK); ++i) {
    out.push_back({w.labels[e[i].first], total > 0 ? e[i].second / total : 0.0});
  }
  return out;
}

TinyModel randomModel(std::int64_t buckets, std::int64_t dim, std::vector<std::int64_t> orders,
                      std::size_t labelCount, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> byte(-127, 127);
  std::uniform_real_distribution<float> real(-1, 1);
  TinyModel m;
  for (std::size_t i = 0; i < labelCount; ++i) {
    m.labels.push_back("l" + std::to_string(i));
  }
  m.numBuckets = buckets;
  m.dimension = dim;
  m.orders = std::move(orders);
  m.scale = 0.013f;
  m.embedding.resize(static_cast<std::size_t>(buckets * dim));
  for (auto &v : m.embedding) {
    v = static_cast<std::int8_t>(byte(rng));
  }
  m.weights.resize(labelCount * static_cast<std::size_t>(dim));
  for (auto &v : m.weights) {
    v = real(rng);
  }
  m.biases.resize(labelCount);
  for (auto &v : m.biases) {
    v = real(rng);
  }
  return m;
}

// Normalised-looking texts: words of Latin, accented, Cyrillic and astral letters, runs of
// spaces, and now and then a very long word.
std::string randomText(std::mt19937 &rng) {
  static const char32_t letters[] = {U'a', U'e', U'n', U's', U't',          U'é', U'ß', U'ł',
                                     U'я', U'ж', U'ı', U'ç', U'\U0001F600', U'$', U'^', U','};
  std::uniform_int_distribution<int> words(0, 30), length(1, 12), pick(0, 15), spaces(1, 3);
  std::string text;
  const int n = words(rng);
  for (int w = 0; w < n; ++w) {
    const int l = rng() % 40 == 0 ? 200 : length(rng);
    for (int k = 0; k < l; ++k) {
      appendUTF8(text, letters[pick(rng)]);
    }
    text.append(static_cast<std::size_t>(spaces(rng)), ' ');
  }
  return text;
}

// Random texts, allowed sets and topK on one model: both ways of ranking give the plain rules'
// answer.
void expectPlainRanking(const TinyModel &m, std::mt19937 &rng) {
  const auto bytes = m.weightBytes();
  const Weights w = Weights::fromBytes(bytes, Metadata::fromJSON(m.metadataJSON()));
  for (int round = 0; round < 60; ++round) {
    const std::string text = randomText(rng);
    std::set<std::string> allowed;
    std::vector<bool> mask;
    for (const auto &label : m.labels) {
      mask.push_back(rng() % 4 != 0);
      if (mask.back()) {
        allowed.insert(label);
      }
    }
    const std::int64_t topK = static_cast<std::int64_t>(rng() % 12);
    SCOPED_TRACE(text);
    const auto expected = plainRank(w, text, allowed, topK);
    EXPECT_EQ(w.rank(text, allowed, topK), expected);
    EXPECT_EQ(w.rankByIndex(text, mask, topK), expected);
  }
}

TEST(RankingEquivalenceTests, MatchesThePlainRulesBitForBit) {
  struct Shape {
    const char *name;
    std::int64_t buckets, dim;
    std::vector<std::int64_t> orders;
    std::size_t labels;
  };
  const Shape shapes[] = {
      {"power-of-two buckets, the shipped orders", 1 << 12, 32, {1, 2, 3, 4, 5}, 13},
      {"odd bucket count", 4093, 7, {1, 2, 3}, 5},
      {"repeated, empty and long orders", 257, 9, {0, 2, 2, 7, 70}, 6},
      {"more buckets than the counting table holds", (std::int64_t{1} << 22) + 3, 1, {1, 3}, 3},
      {"one bucket, no width", 1, 0, {1}, 2},
      // Rows are read 8 bytes at a time: a width short of that near the table's end, the
      // shipped width, a whole number of reads, and one too wide for the registers.
      {"one narrow row, the whole table", 1, 3, {1, 2}, 2},
      {"the shipped width, few buckets", 61, 59, {1, 2, 3, 4, 5}, 59},
      {"a width of whole reads", 97, 64, {1, 2, 3}, 9},
      {"wider than the registers hold", 131, 70, {1, 2, 3}, 4},
  };
  std::mt19937 rng(7);
  for (const auto &shape : shapes) {
    SCOPED_TRACE(shape.name);
    expectPlainRanking(randomModel(shape.buckets, shape.dim, shape.orders, shape.labels, 11), rng);
  }
}

// The shipped models have one column per language: a classifier that is the identity, whose
// scores are taken as bias plus the language's own column; orders one each of a run take a
// shorter way to the buckets.
TEST(RankingEquivalenceTests, MatchesThePlainRulesWithAnIdentityClassifier) {
  struct Shape {
    const char *name;
    std::vector<std::int64_t> orders;
    std::int64_t buckets;
    float scale;
    bool biases;
    // The first column's sum overflows to infinity while the others stay finite, so that only
    // the plain rules' zero terms turn every score into NaN.
    bool firstOverflows = false;
  };
  const Shape shapes[] = {
      {"the shipped orders", {2, 3, 4, 5}, 1 << 12, 0.013f, false},
      {"a run written out of order, with biases", {4, 2, 3}, 1 << 10, 0.013f, true},
      {"a run with an odd bucket count", {1, 2, 3}, 1021, 0.013f, true},
      {"a run longer than the shorter way takes",
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17},
       1 << 9,
       0.013f,
       false},
      {"one column's sum overflows to infinity", {1, 2}, 1 << 8, 1e36f, true, true},
  };
  std::mt19937 rng(9);
  for (const auto &shape : shapes) {
    SCOPED_TRACE(shape.name);
    const std::size_t labels = 9;
    TinyModel m =
        randomModel(shape.buckets, static_cast<std::int64_t>(labels), shape.orders, labels, 23);
    m.scale = shape.scale;
    if (shape.firstOverflows) {
      for (std::size_t k = 0; k < m.embedding.size(); ++k) {
        m.embedding[k] = k % labels == 0 ? 127 : 1;
      }
    }
    for (std::size_t i = 0; i < labels; ++i) {
      for (std::size_t j = 0; j < labels; ++j) {
        m.weights[i * labels + j] = i == j ? 1.0f : 0.0f;
      }
      if (!shape.biases) {
        m.biases[i] = 0;
      }
    }
    expectPlainRanking(m, rng);
  }
}

// The trained models have an embedding scale of 1, a power of two: then ranking adds the rows
// as integers, unordered and uncounted, which must still give the float32 sums of the rules.
TEST(RankingEquivalenceTests, MatchesThePlainRulesWithAScaleThatIsAPowerOfTwo) {
  struct Shape {
    const char *name;
    std::vector<std::int64_t> orders;
    std::int64_t buckets, dim;
    std::size_t labels;
    float scale;
    bool diagonal;
    // Every entry -128, the one value whose 256 copies fill a 16-bit lane.
    bool lowest = false;
  };
  const Shape shapes[] = {
      {"the trained form: scale 1, a diagonal classifier", {2, 3, 4, 5}, 1 << 12, 9, 9, 1.0f, true},
      {"a small power of two, a dense classifier", {1, 2, 3}, 1021, 16, 5, 0x1p-8f, false},
      {"the widest rows the registers hold", {1, 2, 3, 4, 5}, 97, 64, 6, 0x1p-3f, false},
      {"a narrow row", {2, 3}, 1 << 8, 3, 3, 4.0f, true},
      {"one bucket of -128s", {1, 2, 3}, 1, 59, 4, 1.0f, false, true},
      {"a scale just off a power of two", {2, 3, 4, 5}, 1 << 12, 9, 9, 0x1.000002p0f, true},
  };
  std::mt19937 rng(19);
  for (const auto &shape : shapes) {
    SCOPED_TRACE(shape.name);
    TinyModel m = randomModel(shape.buckets, shape.dim, shape.orders, shape.labels, 29);
    m.scale = shape.scale;
    if (shape.lowest) {
      std::fill(m.embedding.begin(), m.embedding.end(), std::int8_t{-128});
    }
    if (shape.diagonal) {
      for (std::size_t i = 0; i < shape.labels; ++i) {
        for (std::size_t j = 0; j < shape.labels; ++j) {
          m.weights[i * shape.labels + j] = i == j ? 0.0123f * static_cast<float>(i + 1) : 0.0f;
        }
      }
    }
    expectPlainRanking(m, rng);
  }
}

// Integer sums past what sixteen bits hold, and past 2^24, where the rules' float sums start to
// round and ranking must leave the integer way.
TEST(RankingEquivalenceTests, LongTextsWithAScaleThatIsAPowerOfTwo) {
  TinyModel m = randomModel(1, 8, {1, 2}, 3, 31);
  m.scale = 1.0f;
  std::fill(m.embedding.begin(), m.embedding.end(), std::int8_t{-128});
  m.embedding[1] = 127;
  m.embedding[2] = 1;
  const auto bytes = m.weightBytes();
  const Weights w = Weights::fromBytes(bytes, Metadata::fromJSON(m.metadataJSON()));
  const std::set<std::string> all(m.labels.begin(), m.labels.end());
  std::string some, many;
  for (int i = 0; i < 600; ++i) {
    some += "a ";
  }
  for (int i = 0; i < 70000; ++i) {
    many += i % 3 == 0 ? "ab " : "a ";
  }
  for (const std::string &text : {some, many}) {
    SCOPED_TRACE(text.size());
    EXPECT_EQ(w.rank(text, all, 3), plainRank(w, text, all, 3));
  }
}

TEST(RankingEquivalenceTests, ScratchFromALargerModelLeavesNoTrace) {
  // Ranking keeps its counting table per thread; a text ranked with one model must not leak
  // counts into the next text or the next model.
  const TinyModel big = randomModel(1 << 16, 4, {1, 2, 3}, 4, 3);
  const TinyModel small = randomModel(1 << 8, 4, {1, 2, 3}, 4, 5);
  const auto bigBytes = big.weightBytes(), smallBytes = small.weightBytes();
  const Weights a = Weights::fromBytes(bigBytes, Metadata::fromJSON(big.metadataJSON()));
  const Weights b = Weights::fromBytes(smallBytes, Metadata::fromJSON(small.metadataJSON()));
  const std::set<std::string> all(big.labels.begin(), big.labels.end());
  for (const char *text : {"zwei worte", "drei kleine worte", "", "ein"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(a.rank(text, all, 4), plainRank(a, text, all, 4));
    EXPECT_EQ(b.rank(text, all, 4), plainRank(b, text, all, 4));
  }
}

TEST(RankingEquivalenceTests, CountsBeyondTheCountingTablesWidth) {
  // The per-thread table keeps small counts; a bucket met tens of thousands of times in one
  // text must still be counted whole, and leave nothing behind for the next text.
  TinyModel m = randomModel(1 << 10, 59, {1, 2}, 5, 13);
  m.scale = 1e-6f; // keeps the scores apart so that every count shows in the probabilities
  const auto bytes = m.weightBytes();
  const Weights w = Weights::fromBytes(bytes, Metadata::fromJSON(m.metadataJSON()));
  const std::set<std::string> all(m.labels.begin(), m.labels.end());
  std::string many;
  for (int i = 0; i < 70000; ++i) {
    many += i % 7 == 0 ? "ab " : "a ";
  }
  for (const std::string &text : {many, std::string("a b"), many + "zzz"}) {
    SCOPED_TRACE(text.substr(0, 12));
    EXPECT_EQ(w.rank(text, all, 5), plainRank(w, text, all, 5));
  }
}

TEST(RankingEquivalenceTests, ReadsMalformedUTF8AsRepaired) {
  // Ranking checks the bytes as it reads them; each sequence that is not UTF-8 must count as
  // U+FFFD, as the hashing rules read it, and a well-formed neighbour as itself.
  const TinyModel m = randomModel(1 << 12, 16, {1, 2, 3, 4, 5}, 7, 17);
  const auto bytes = m.weightBytes();
  const Weights w = Weights::fromBytes(bytes, Metadata::fromJSON(m.metadataJSON()));
  const std::set<std::string> all(m.labels.begin(), m.labels.end());
  const struct {
    const char *name;
    std::string text;
  } cases[] = {
      {"a lone continuation byte", "ab\x80"
                                   "cd ef"},
      {"an overlong two-byte form", "ab\xC1\xBF cd"},
      {"an overlong three-byte form", "ab\xE0\x9F\xBF cd"},
      {"an overlong four-byte form", "ab\xF0\x8F\xBF\xBF cd"},
      {"a surrogate", "ab\xED\xA0\x80 cd"},
      {"past U+10FFFF", "ab\xF4\x90\x80\x80 cd"},
      {"a lead byte never used", "ab\xF5\x80\x80\x80 \xFF"},
      {"a two-byte lead before a letter", "ab\xC3"
                                          "x cd"},
      {"a sequence cut by a space", "ab\xE2\x82 cd"},
      {"a sequence cut by the end", "ab cd\xF0\x9F\x98"},
      {"the last scalars of each length",
       "\x7F \xDF\xBF \xED\x9F\xBF \xEF\xBF\xBF \xF4\x8F\xBF\xBF"},
      {"the first scalars of each length", "\xC2\x80 \xE0\xA0\x80 \xEE\x80\x80 \xF0\x90\x80\x80"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(w.rank(c.text, all, 7), plainRank(w, c.text, all, 7));
    EXPECT_EQ(w.rank(c.text, all, 7), w.rank(repairUTF8(c.text), all, 7));
  }
}

} // namespace
} // namespace vkl::glosk
