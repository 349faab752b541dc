#include "Sayla/WindowPlacement.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vkl::sayla {
namespace window_placement_tests {
namespace {

// 1 kHz: a step of 20 samples; a search of 1 s spans 1000 samples, 50 steps.
constexpr std::int64_t kRate = 1000;
constexpr std::int64_t kStep = 20;

// A buffer of `steps` 20-sample steps ending at the nominal end, each step at its own level
// (its mean square is level²).
std::vector<float> levels(const std::vector<float> &stepLevels) {
  std::vector<float> samples;
  for (float level : stepLevels)
    samples.insert(samples.end(), kStep, level);
  return samples;
}

TEST(WindowPlacementTests, EnergyFramesCoverTheSearchRegionInSteps) {
  std::vector<float> buffer(1500, 0.0f);
  for (std::size_t i = 0; i < buffer.size(); ++i)
    buffer[i] = static_cast<float>(i % 7) * 0.1f;
  const std::int64_t bufferStart = 100;
  const std::int64_t nominalEnd = 1400;
  const auto frames = boundaryEnergyFrames(buffer, bufferStart, nominalEnd, kRate, 1.0);
  ASSERT_EQ(frames.size(), 50u);
  EXPECT_EQ(frames.front().at, 400 + kStep / 2);
  EXPECT_EQ(frames.back().at, nominalEnd - kStep + kStep / 2);
  float sum = 0;
  for (std::int64_t i = 400; i < 420; ++i)
    sum += buffer[static_cast<std::size_t>(i - bufferStart)] *
           buffer[static_cast<std::size_t>(i - bufferStart)];
  EXPECT_EQ(frames.front().energy, sum / 20.0f);
  // A span that is not a multiple of the step: frames end by the nominal end.
  const auto partial = boundaryEnergyFrames(buffer, bufferStart, nominalEnd, kRate, 0.05);
  ASSERT_EQ(partial.size(), 2u);
  EXPECT_EQ(partial.front().at, nominalEnd - 50 + 10);
  EXPECT_EQ(boundaryStepSamples(16000), 320);
  EXPECT_EQ(boundaryStepSamples(10), 1);
}

TEST(WindowPlacementTests, NextStartIsTheCheapestQuietStepNearestTheEnd) {
  struct Case {
    const char *name;
    std::vector<float> stepLevels; // 50 steps before the nominal end
    std::int64_t expectedStep;     // index of the chosen step, or -1 for the nominal end
  };
  const auto flat = [](float level) { return std::vector<float>(50, level); };
  const auto with = [](std::vector<float> v, std::initializer_list<std::pair<int, float>> set) {
    for (auto [i, level] : set)
      v[static_cast<std::size_t>(i)] = level;
    return v;
  };
  const Case cases[] = {
      {"digital silence: the last step", flat(0.0f), 49},
      {"one quiet step at the far end", with(flat(0.5f), {{0, 0.01f}}), 0},
      {"one quiet step in the middle", with(flat(0.5f), {{23, 0.01f}}), 23},
      {"two equally quiet steps: the nearer", with(flat(0.5f), {{10, 0.01f}, {30, 0.01f}}), 30},
      // Energy 1e-4 at step 0 (cost factor 2) against 1.44e-4 at step 49 (factor ~1.02).
      {"a little louder but nearer wins", with(flat(0.5f), {{0, 0.01f}, {49, 0.012f}}), 49},
      // Costs 1.89e-4 (step 5), 1.71e-4 (step 40) and 2.02e-4 (step 48).
      {"the cost decides between candidates",
       with(flat(0.5f), {{5, 0.01f}, {40, 0.012f}, {48, 0.014f}}), 40},
      {"more than twice the floor is never chosen", with(flat(0.5f), {{0, 0.01f}, {49, 0.0142f}}),
       0},
      {"all equally loud: the last", flat(0.5f), 49},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const auto buffer = levels(c.stepLevels);
    const std::int64_t bufferStart = 2000; // the buffer holds exactly the search region
    const std::int64_t nominalEnd = bufferStart + static_cast<std::int64_t>(buffer.size());
    const std::int64_t start = nextWindowStart(buffer, bufferStart, nominalEnd, kRate, 1.0);
    const std::int64_t expected =
        c.expectedStep < 0 ? nominalEnd : bufferStart + c.expectedStep * kStep + kStep / 2;
    EXPECT_EQ(start, expected);
  }
}

TEST(WindowPlacementTests, NoStepMeansNoOverlap) {
  const std::vector<float> buffer(3000, 0.1f);
  struct Case {
    const char *name;
    double search;
  };
  const Case cases[] = {
      {"zero", 0.0},
      {"negative", -1.0},
      {"shorter than a step", 0.015},
      {"not a number", std::numeric_limits<double>::quiet_NaN()},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(nextWindowStart(buffer, 0, 2500, kRate, c.search), 2500);
  }
  // No cost compares when every energy is not a number.
  const std::vector<EnergyFrame> nan = {{10, std::nanf("")}, {30, std::nanf("")}};
  EXPECT_EQ(chooseWindowStart(nan, 40, 40), 40);
}

TEST(WindowPlacementTests, DigitalSilenceAtSixteenKilohertzEndsTenMillisecondsEarly) {
  const std::vector<float> buffer(96000, 0.0f);
  EXPECT_EQ(nextWindowStart(buffer, 0, 96000, 16000, 3.0), 96000 - 320 + 160);
}

} // namespace
}  // namespace window_placement_tests
} // namespace vkl::sayla
