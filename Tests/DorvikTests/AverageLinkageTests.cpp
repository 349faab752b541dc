// The linkage's merges against the plain scan over the whole table, written out here as the
// definition reads: the same pairs in the same order with the same single-precision distances,
// on random vectors and on vectors made to tie.

#include "Dorvik/AverageLinkage.hpp"
#include "Dorvik/Linker.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace vkl::dorvik {
namespace {

using Embeddings = std::vector<std::vector<float>>;

// Every merge rescans all active pairs of an N × N table. The active clusters are kept as an
// ascending list, which visits the pairs in the same order as flags would, in fewer steps.
std::vector<AverageLinkage::Merge> plainMerges(const Embeddings &embeddings, float cosine) {
  const std::size_t n = embeddings.size();
  std::vector<float> table(n * n, 0.0f);
  float *const distance = table.data();
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = i + 1; j < n; ++j) {
      const std::size_t shorter = std::min(embeddings[i].size(), embeddings[j].size());
      float dot = 0;
      for (std::size_t k = 0; k < shorter; ++k)
        dot += embeddings[i][k] * embeddings[j][k];
      distance[i * n + j] = distance[j * n + i] = 1.0f - dot;
    }
  std::vector<std::int64_t> size(n, 1);
  std::vector<std::size_t> active(n);
  for (std::size_t i = 0; i < n; ++i)
    active[i] = i;
  const float bound = 1.0f - cosine;
  std::vector<AverageLinkage::Merge> result;
  while (true) {
    const std::size_t *const ids = active.data();
    const std::size_t count = active.size();
    std::size_t a = n, b = n;
    float best = 0;
    for (std::size_t p = 0; p < count; ++p) {
      const float *const row = distance + ids[p] * n;
      for (std::size_t q = p + 1; q < count; ++q)
        if (a == n || row[ids[q]] < best) {
          a = ids[p];
          b = ids[q];
          best = row[ids[q]];
        }
    }
    if (a == n || !(best < bound))
      return result;
    const auto sizeA = static_cast<float>(size[a]);
    const auto sizeB = static_cast<float>(size[b]);
    for (std::size_t k : active) {
      if (k == a || k == b)
        continue;
      const float merged =
          (distance[a * n + k] * sizeA + distance[b * n + k] * sizeB) / (sizeA + sizeB);
      distance[a * n + k] = distance[k * n + a] = merged;
    }
    size[a] += size[b];
    active.erase(std::find(active.begin(), active.end(), b));
    result.push_back({static_cast<std::int64_t>(a), static_cast<std::int64_t>(b), best});
  }
}

Embeddings randomUnit(std::size_t n, std::size_t width, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::normal_distribution<float> normal;
  Embeddings out(n, std::vector<float>(width));
  for (auto &e : out) {
    for (float &v : e)
      v = normal(random);
    e = Linker::unit(e);
  }
  return out;
}

// Few distinct vectors, many of them repeated: equal distances everywhere, zero ones between
// copies, and merged averages that meet again.
Embeddings tied(std::size_t n, std::size_t distinct, std::uint32_t seed) {
  const Embeddings pool = randomUnit(distinct, 8, seed);
  std::mt19937 random(seed + 1);
  std::uniform_int_distribution<std::size_t> pick(0, distinct - 1);
  Embeddings out;
  for (std::size_t i = 0; i < n; ++i)
    out.push_back(pool[pick(random)]);
  return out;
}

// Components of −1, 0 and 1 (halved): dots are a few multiples of 1/4, so most pairs tie.
Embeddings onGrid(std::size_t n, std::size_t width, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> step(-1, 1);
  Embeddings out(n, std::vector<float>(width));
  for (auto &e : out)
    for (float &v : e)
      v = 0.5f * static_cast<float>(step(random));
  return out;
}

// Vectors of different lengths: the dot runs over the shorter one.
Embeddings ragged(std::size_t n, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::uniform_int_distribution<std::size_t> length(1, 9);
  Embeddings out;
  for (std::size_t i = 0; i < n; ++i)
    out.push_back(randomUnit(1, length(random), seed + static_cast<std::uint32_t>(i)).front());
  return out;
}

// Every other vector from `even`, the rest from `odd`.
Embeddings mixed(const Embeddings &even, const Embeddings &odd) {
  Embeddings out;
  for (std::size_t i = 0; i < even.size() && i < odd.size(); ++i) {
    out.push_back(even[i]);
    out.push_back(odd[i]);
  }
  return out;
}

Embeddings withValue(Embeddings embeddings, std::size_t at, float value) {
  embeddings[at][0] = value;
  return embeddings;
}

std::string describe(const AverageLinkage::Merge &m) {
  std::ostringstream text;
  text << m.kept << " + " << m.removed << " at " << m.distance << " (bits " << std::hex
       << std::bit_cast<std::uint32_t>(m.distance) << ")";
  return text.str();
}

TEST(AverageLinkageTests, MergesAsThePlainScanDoes) {
  constexpr float kAll = -1.0f; // every pair lies below a bound of 2: merge to one cluster
  const float infinity = std::numeric_limits<float>::infinity();
  struct Case {
    const char *name;
    Embeddings embeddings;
    float cosine;
  };
  const Case cases[] = {
      {"two", randomUnit(2, 4, 1), kAll},
      {"three", randomUnit(3, 4, 2), kAll},
      {"fewer than a tile of rows and columns", randomUnit(19, 5, 3), kAll},
      {"random, to one cluster", randomUnit(300, 16, 4), kAll},
      {"random, stopped by the threshold", randomUnit(300, 16, 5), 0.2f},
      {"random, nothing close enough", randomUnit(50, 64, 6), 0.999f},
      {"the tiny model's width", randomUnit(1000, 4, 7), 0.5f},
      {"copies of a few vectors", tied(400, 5, 8), kAll},
      {"copies, stopped at the threshold", tied(400, 30, 9), 0.5f},
      {"all the same vector", tied(64, 1, 10), kAll},
      // Merging 1 and 3 rounds d(0, 1) down onto d(0, 2), row 0's nearest until then: the
      // earlier column must win that tie.
      {"an average rounded onto a row's nearest",
       {{5 / 7.0f, -5 / 7.0f}, {-2 / 7.0f, -6 / 7.0f}, {3 / 7.0f, -1 / 7.0f}, {0, -4 / 7.0f}},
       kAll},
      {"grid components", onGrid(500, 3, 11), kAll},
      {"grid components, wider", onGrid(300, 6, 12), 0.0f},
      {"no components", Embeddings(40, std::vector<float>{}), kAll},
      {"lengths that differ", ragged(200, 13), kAll},
      {"an infinite component", withValue(randomUnit(40, 4, 14), 7, infinity), kAll},
      {"a NaN component", withValue(randomUnit(40, 4, 15), 3, std::nanf("")), kAll},
      {"components too large to average", withValue(randomUnit(40, 4, 16), 9, 1e30f), kAll},
      {"two thousand, random and tied", mixed(randomUnit(1000, 8, 17), tied(1000, 40, 18)), kAll},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<AverageLinkage::Merge> expected = plainMerges(c.embeddings, c.cosine);
    const std::vector<AverageLinkage::Merge> got = AverageLinkage::merges(c.embeddings, c.cosine);
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t m = 0; m < got.size(); ++m) {
      const bool same = got[m].kept == expected[m].kept && got[m].removed == expected[m].removed &&
                        std::bit_cast<std::uint32_t>(got[m].distance) ==
                            std::bit_cast<std::uint32_t>(expected[m].distance);
      ASSERT_TRUE(same) << "merge " << m << ": " << describe(got[m]) << ", expected "
                        << describe(expected[m]);
    }
  }
}

} // namespace
} // namespace vkl::dorvik
