/*
 * Checks the small building blocks behind the spectral code: the angle constant, Hann windows,
 * reflect padding, frame boundaries, overlap accumulation and a few vector routines. Most of them
 * are plain functions run over tables of hand-computed cases, with empty, negative and very short
 * inputs beside the ordinary ones. The accumulator is the exception, as it keeps running sums and
 * weights across calls, so the order of its checks matters. Exact equality is used where the float
 * steps are fixed, and a tolerance elsewhere.
 */
#include "AudioDSP/Framing.hpp"
#include "AudioDSP/Internal/SpectralTables.hpp"
#include "AudioDSP/OverlapAccumulator.hpp"
#include "AudioDSP/Padding.hpp"
#include "AudioDSP/VectorOps.hpp"
#include "AudioDSP/Window.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <stdexcept>

namespace vkl {
namespace {

using Floats = std::vector<float>;

// The size check comes first because the loop indexes both lists. A failed ASSERT leaves just this
// helper, and the calling test goes on with its next case.
void expectNear(const Floats &actual, const Floats &expected, float tolerance) {
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t i = 0; i < actual.size(); ++i) {
    EXPECT_NEAR(actual[i], expected[i], tolerance) << i;
  }
}

TEST(SpectralUtilitiesTests, TheAngleConstantSitsOneStepBelowTwoPi) {
  EXPECT_EQ(spectral::angleConstant, 6.283185f);
  EXPECT_EQ(std::nextafter(spectral::angleConstant, 7.0f),
            static_cast<float>(2.0 * std::numbers::pi));
}

TEST(SpectralUtilitiesTests, BuildsHannWindows) {
  struct Case {
    const char *name;
    int length;
    bool periodic;
    Floats expected;
  };
  // A periodic window divides the angle by the length, a symmetric one by length - 1. At i = 1 of
  // 4 that is 0.5 - 0.5 * cos(π / 2) = 0.5 against 0.5 - 0.5 * cos(2π / 3) = 0.75. Length 1 is set
  // to 1, since a symmetric window would divide by 0 there.
  const Case cases[] = {
      {"periodic 4", 4, true, {0.0f, 0.5f, 1.0f, 0.5f}},
      {"symmetric 4", 4, false, {0.0f, 0.75f, 0.75f, 0.0f}},
      {"symmetric 5", 5, false, {0.0f, 0.5f, 1.0f, 0.5f, 0.0f}},
      {"length 1", 1, true, {1.0f}},
      {"symmetric length 1", 1, false, {1.0f}},
      {"length 0", 0, true, {}},
      {"negative length", -3, false, {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    expectNear(Window::hann(c.length, c.periodic), c.expected, 1e-6f);
  }
  // The values follow the float angle constant, not an exact 2π.
  const auto window = Window::hann(400, true);
  for (int i = 0; i < 400; ++i) {
    const float angle = (static_cast<float>(i) * 6.283185f) / 400.0f;
    // The angle is rounded to float, the cosine is taken in double and narrowed before it is
    // halved. The equality is exact, so these steps must stay in this order.
    ASSERT_EQ(window[i], 0.5f - 0.5f * static_cast<float>(std::cos(static_cast<double>(angle))));
  }
}

TEST(SpectralUtilitiesTests, ReflectsAtTheEdges) {
  struct Case {
    const char *name;
    Floats input;
    int pad;
    Floats expected;
  };
  // Mirroring leaves out the edge sample, so a pad of n needs n + 1 samples. Past that the
  // mirrored index is held within the signal: {1, 2} padded by 3 repeats its last sample on the
  // left, giving 2, 2, 2, and its first on the right, giving 1, 1, 1.
  const Case cases[] = {
      {"four samples by 2", {1, 2, 3, 4}, 2, {3, 2, 1, 2, 3, 4, 3, 2}},
      {"a single sample repeats", {7}, 2, {7, 7, 7, 7, 7}},
      {"shorter than the pad repeats its ends", {1, 2}, 3, {2, 2, 2, 1, 2, 1, 1, 1}},
      {"pad equal to the length minus one", {1, 2, 3}, 2, {3, 2, 1, 2, 3, 2, 1}},
      {"no pad", {1, 2}, 0, {1, 2}},
      {"negative pad", {1, 2}, -1, {1, 2}},
      {"empty input", {}, 3, {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Padding::reflect(c.input, c.pad), c.expected);
  }
}

TEST(SpectralUtilitiesTests, CutsFrameBoundaries) {
  using Ranges = std::vector<std::pair<std::int64_t, std::int64_t>>;
  struct Case {
    const char *name;
    std::int64_t count, window, hop;
    Ranges expected;
  };
  // The list ends with the first window that reaches the count, so 10, 4, 3 stops at {6, 10} and
  // adds no {9, 10}. It also ends when the next start is at the count, as after {5, 7} with hop 5.
  // Sizes or hops of 0 or less give no windows.
  const Case cases[] = {
      {"overlapping", 10, 4, 3, {{0, 4}, {3, 7}, {6, 10}}},
      {"window longer than the count", 3, 5, 1, {{0, 3}}},
      {"last window cut", 10, 4, 4, {{0, 4}, {4, 8}, {8, 10}}},
      {"gaps between windows", 10, 2, 5, {{0, 2}, {5, 7}}},
      {"exact fit", 8, 4, 4, {{0, 4}, {4, 8}}},
      {"no count", 0, 4, 3, {}},
      {"no window", 10, 0, 3, {}},
      {"no hop", 10, 4, 0, {}},
      {"negative hop", 10, 4, -2, {}},
      {"a huge window does not overflow", 5, INT64_MAX, 2, {{0, 5}}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Framing::windows(c.count, c.window, c.hop), c.expected);
  }
}

TEST(SpectralUtilitiesTests, AccumulatesOverlappingValues) {
  OverlapAccumulator accumulator(5);
  EXPECT_EQ(accumulator.sum, Floats(5, 0.0f));
  EXPECT_EQ(accumulator.count, Floats(5, 0.0f));
  accumulator.add(Floats{2, 4, 6}, 0);
  const Floats weights{0.5f, 0.5f, 0.5f};
  // The weights go into count but do not scale the values: position 2 holds 6 + 4 = 10 in sum and
  // 1 + 0.5 = 1.5 in count. A caller who wants weighted values has to multiply them beforehand.
  accumulator.add(Floats{4, 4, 4}, 2, weights);
  // Values outside the lists are ignored, on either side.
  accumulator.add(Floats{100, 100}, -2);
  accumulator.add(Floats{100, 100}, 5);
  accumulator.add(Floats{}, 1);
  EXPECT_EQ(accumulator.sum, (Floats{2, 4, 10, 4, 4}));
  EXPECT_EQ(accumulator.count, (Floats{1, 1, 1.5f, 0.5f, 0.5f}));
  EXPECT_EQ(accumulator.average(), (Floats{2, 4, 10 / 1.5f, 8, 8}));
  // Positions whose count is not above the threshold become 0, so a count of exactly 0.5 drops out
  // here and one of exactly 1 drops out below.
  EXPECT_EQ(accumulator.normalized(0.5f), (Floats{2, 4, 10 / 1.5f, 0, 0}));
  EXPECT_EQ(accumulator.normalized(1.0f), (Floats{0, 0, 10 / 1.5f, 0, 0}));

  OverlapAccumulator empty(0);
  EXPECT_TRUE(empty.average().empty());
  EXPECT_TRUE(OverlapAccumulator(-4).sum.empty());
  // Nothing was added, so every count is 0 and the average is 0 instead of NaN.
  EXPECT_EQ(OverlapAccumulator(2).average(), (Floats{0, 0}));

  EXPECT_THROW(accumulator.add(Floats{1, 2}, 0, std::span<const float>(weights).first(1)),
               std::invalid_argument);
}

TEST(SpectralUtilitiesTests, ComputesVectorRoutines) {
  EXPECT_EQ(VectorOps::energy(Floats{}), 0.0f);
  EXPECT_EQ(VectorOps::energy(Floats{3, -4}), 25.0f);
  // 37 is not a multiple of the usual vector widths, so a routine that works in blocks must handle
  // a remainder too. The squares are whole numbers with a sum of 6586, which float holds exactly,
  // so the order of summation cannot change the result.
  Floats ramp(37);
  for (std::size_t i = 0; i < ramp.size(); ++i) {
    ramp[i] = static_cast<float>(i) - 10.0f;
  }
  double expectedEnergy = 0.0;
  for (float x : ramp) {
    expectedEnergy += x * x;
  }
  EXPECT_EQ(VectorOps::energy(ramp), static_cast<float>(expectedEnergy));

  EXPECT_EQ(VectorOps::scaled(Floats{1, -2}, 0.5f), (Floats{0.5f, -1.0f}));
  EXPECT_TRUE(VectorOps::scaled(Floats{}, 3.0f).empty());

  const auto [normalized, gain] = VectorOps::energyNormalize(Floats{3, -4});
  // The gain is sqrt(count / energy) and brings the mean square to 1. For energy 0 it falls back
  // to 1, which leaves the zeros alone.
  EXPECT_FLOAT_EQ(gain, std::sqrt(2.0f / 25.0f));
  EXPECT_NEAR(VectorOps::energy(normalized) / 2.0f, 1.0f, 1e-6f);
  const auto [zeros, unity] = VectorOps::energyNormalize(Floats{0, 0, 0});
  EXPECT_EQ(zeros, (Floats{0, 0, 0}));
  EXPECT_EQ(unity, 1.0f);

  struct Case {
    const char *name;
    Floats input;
    Floats expected;
  };
  // Sample standard deviation of 1, 2, 3 is 1; of 2, 4, 4, 4, 5, 5, 7, 9 it is sqrt(32 / 7).
  const float s = std::sqrt(32.0f / 7.0f);
  // The deviation divides by count - 1: eight values with mean 5 have squared distances adding up
  // to 32, over 7. A single value would divide by 0 and is passed through, while equal values give
  // 0 / eps = 0.
  const Case cases[] = {
      {"three values", {1, 2, 3}, {-1, 0, 1}},
      {"eight values",
       {2, 4, 4, 4, 5, 5, 7, 9},
       {-3 / s, -1 / s, -1 / s, -1 / s, 0, 0, 2 / s, 4 / s}},
      {"one value stays", {5}, {5}},
      {"none", {}, {}},
      {"constant values divide by eps", {2, 2}, {0, 0}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    expectNear(VectorOps::standardize(c.input, 1e-5f), c.expected, 1e-4f);
  }
}

} // namespace
} // namespace vkl
