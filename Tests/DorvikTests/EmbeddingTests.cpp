/*
 * Follows a voice embedding from its sidecar file to a unit vector. The file's sizes and
 * half-precision numbers are parsed into weights and biases, columns are summed into a pool, and
 * the pool's means and deviations go through the weights before the result is scaled to length 1.
 * Malformed files must fail with an exact message, and degenerate pools and zero vectors must not
 * produce NaN.
 */
#include "Dorvik/DorvikError.hpp"
#include "Dorvik/Embedding.hpp"
#include "Dorvik/Linker.hpp"
#include "DorvikModels/DorvikModels.hpp"
#include "MLRuntime/Float16.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

namespace vkl::test {
namespace {

using dorvik::Embedding;
using dorvikmodels::embeddingFile;

std::uint16_t half(float value) { return mlrt::floatToHalf(value); }

TEST(DorvikEmbeddingTests, HalvesWidenExactly) {
  struct Case {
    const char *name;
    std::uint16_t bits;
    float value; // NaN: any NaN
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const Case cases[] = {
      {"zero", 0x0000, 0.0f},
      {"negative zero", 0x8000, -0.0f},
      {"smallest subnormal", 0x0001, std::ldexp(1.0f, -24)},
      {"largest subnormal", 0x03FF, 1023 * std::ldexp(1.0f, -24)},
      {"negative subnormal", 0x8200, -512 * std::ldexp(1.0f, -24)},
      {"smallest normal", 0x0400, std::ldexp(1.0f, -14)},
      {"one", 0x3C00, 1.0f},
      {"one and a bit", 0x3C01, 1.0f + 1.0f / 1024},
      {"minus two", 0xC000, -2.0f},
      {"largest", 0x7BFF, 65504.0f},
      {"infinity", 0x7C00, inf},
      {"negative infinity", 0xFC00, -inf},
      {"quiet NaN", 0x7E00, nan},
      {"signalling NaN", 0x7C01, nan},
      {"negative NaN", 0xFFFF, nan},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // A 1 x 2 file holds two weights and then one bias, so the same bits are read back from both
    // tables.
    const Embedding embedding(embeddingFile(1, 2, {c.bits, 0, c.bits}));
    for (float read : {embedding.weight()[0], embedding.bias()[0]}) {
      // NaN is unequal even to itself, so it needs its own check. The rest compare by bits,
      // because == would accept 0.0 for -0.0.
      if (std::isnan(c.value))
        EXPECT_TRUE(std::isnan(read));
      else
        EXPECT_EQ(std::bit_cast<std::uint32_t>(read), std::bit_cast<std::uint32_t>(c.value));
    }
  }
}

TEST(DorvikEmbeddingTests, FilesAreChecked) {
  // Two 32-bit sizes take 8 bytes and three halves take 6, which makes 14.
  const std::vector<std::uint8_t> fourteen = embeddingFile(1, 2, {half(1), half(2), half(3)});
  ASSERT_EQ(fourteen.size(), 14u);
  const Embedding small(fourteen);
  EXPECT_EQ(small.out(), 1);
  // A column supplies two inputs, a mean and a deviation, so two inputs mean one column.
  EXPECT_EQ(small.columns(), 1);
  EXPECT_EQ(small.weight(), (std::vector<float>{1, 2}));
  EXPECT_EQ(small.bias(), (std::vector<float>{3}));

  struct Case {
    const char *name;
    std::vector<std::uint8_t> bytes;
    const char *text;
  };
  std::vector<std::uint8_t> longer = fourteen;
  longer.push_back(0);
  // The odd count, no outputs and no inputs all have a byte count that fits their sizes: 4 x 3
  // needs 12 weights and 4 biases, 8 + 32 = 40 bytes. They are refused for the sizes themselves.
  // The last case would need nearly 2^65 bytes, so a product that wraps must not pass as a match.
  const Case cases[] = {
      {"7 bytes", std::vector<std::uint8_t>(7, 0), "embedding sidecar is truncated"},
      {"an odd input count", embeddingFile(4, 3, std::vector<std::uint16_t>(16, 0)),
       "embedding sidecar of 4 x 3 does not match 40 bytes"},
      {"no outputs", embeddingFile(0, 2, {}), "embedding sidecar of 0 x 2 does not match 8 bytes"},
      {"no inputs", embeddingFile(1, 0, {0}), "embedding sidecar of 1 x 0 does not match 10 bytes"},
      {"a byte too many", longer, "embedding sidecar of 1 x 2 does not match 15 bytes"},
      {"a bias short", embeddingFile(1, 2, {0, 0}),
       "embedding sidecar of 1 x 2 does not match 12 bytes"},
      {"a size past 64 bits", embeddingFile(0xFFFFFFFF, 0xFFFFFFFE, {}),
       "embedding sidecar of 4294967295 x 4294967294 does not match 8 bytes"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    try {
      Embedding embedding(c.bytes);
      ADD_FAILURE() << "parsed";
    } catch (const DorvikError &error) {
      EXPECT_EQ(error.what(), "Invalid Dorvik model: " + std::string(c.text) + ".");
    }
  }
}

// Two outputs over two columns: output 0 the first mean, output 1 the first deviation.
Embedding meanAndDeviation() {
  // Each output's row takes the means of both columns first, then their deviations; the two biases
  // come last.
  return Embedding(embeddingFile(2, 4, {half(1), 0, 0, 0, /**/ 0, 0, half(1), 0, /**/ 0, 0}));
}

TEST(DorvikEmbeddingTests, PoolsBecomeUnitVectors) {
  const Embedding embedding = meanAndDeviation();
  Embedding::Pool pool = Embedding::Pool::empty(2);
  const float first[] = {1, 5};
  pool.add(first);
  // The unbiased deviation divides by the count less one, which is zero for a single column.
  EXPECT_FALSE(embedding.embed(pool)) << "one column is no voice";

  const float second[] = {3, 5};
  pool.add(second);
  EXPECT_EQ(pool.count, 2);
  // Sums and sums of squares are enough for the deviation: for the first entry (10 − 4² / 2) / (2
  // − 1) = 2, whose root is √2.
  EXPECT_EQ(pool.sum, (std::vector<double>{4, 10}));
  EXPECT_EQ(pool.squares, (std::vector<double>{10, 50}));
  // Mean 2 and the unbiased deviation √2 (the biased one would be 1).
  const auto vector = embedding.embed(pool);
  ASSERT_TRUE(vector);
  // The outputs are 2 and √2, so the length is √(4 + 2).
  const float norm = static_cast<float>(std::sqrt(6.0)) + 1e-8f;
  EXPECT_FLOAT_EQ((*vector)[0], 2 / norm);
  EXPECT_FLOAT_EQ((*vector)[1], static_cast<float>(std::sqrt(2.0)) / norm);
}

TEST(DorvikEmbeddingTests, IdenticalColumnsAndZeroWeights) {
  // Deviation weights that would show any deviation; identical columns have none.
  const Embedding embedding(embeddingFile(
      2, 4, {half(1), 0, half(5), half(5), /**/ 0, half(1), half(5), half(5), /**/ half(0.5f), 0}));
  Embedding::Pool pool = Embedding::Pool::empty(2);
  const float column[] = {2.5f, 4};
  for (int i = 0; i < 3; ++i)
    pool.add(column);
  const auto vector = embedding.embed(pool);
  ASSERT_TRUE(vector);
  // The means are 2.5 and 4; with biases 0.5 and 0 the outputs are 3 and 4, of length 5. A
  // rounding residue in the deviations would be multiplied by 5 and show up here.
  EXPECT_FLOAT_EQ((*vector)[0], 0.6f);
  EXPECT_FLOAT_EQ((*vector)[1], 0.8f);
  EXPECT_LT(std::hypot((*vector)[0], (*vector)[1]), 1.0f + 1e-6f);

  const Embedding zeros(embeddingFile(2, 4, std::vector<std::uint16_t>(10, 0)));
  const auto zero = zeros.embed(pool);
  // A zero output still counts as an embedding, unlike the pool of one column, which gives
  // nothing.
  ASSERT_TRUE(zero);
  EXPECT_EQ(*zero, (std::vector<float>{0, 0})) << "0 divided by 1e-8, not NaN";
}

TEST(DorvikEmbeddingTests, UnitVectors) {
  EXPECT_TRUE(dorvik::Linker::unit({}).empty());
  const std::vector<float> unit = dorvik::Linker::unit({3, -4});
  // Adding 1e-8 to 5 leaves 5 in single precision; the term only matters for lengths near zero.
  EXPECT_EQ(unit[0], 3 / (5.0f + 1e-8f));
  EXPECT_EQ(unit[1], -4 / (5.0f + 1e-8f));
  EXPECT_EQ(dorvik::Linker::unit({0, 0}), (std::vector<float>{0, 0}));
}

} // namespace
} // namespace vkl::test
