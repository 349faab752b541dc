/*
 * Checks how a clip's sentence ids turn into padded, ordered and merged time ranges, and how long
 * those ranges last together. One table drives the test: a row gives the sentences, the ids picked
 * from them and the results expected. The loop builds a clip from the ids and asks it for its
 * ranges and its duration with the same padding.
 */
#include "Transcript/Clip.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace vkl {
namespace {

constexpr double kPadding = 0.15;
constexpr double kTolerance = 1e-12;

TEST(ClipTests, PadsAndMergesRanges) {
  const std::vector<Sentence> spaced = {{0, "a", 1.0, 2.0}, {1, "b", 2.2, 3.0}, {2, "c", 5.0, 6.0}};
  struct Case {
    const char *name;
    std::vector<Sentence> sentences;
    std::vector<std::int64_t> ids;
    std::vector<TimeRange> ranges;
    double duration;
  };
  const Case cases[] = {
      {"half the gap before, full padding after", spaced, {1}, {{2.1, 3.15}}, 1.05},
      {"touching ranges merge", spaced, {0, 1}, {{0.85, 3.15}}, 2.3},
      {"ids sorted first", spaced, {2, 0}, {{0.85, 2.1}, {4.85, 6.15}}, 2.55},
      {"first sentence near 0 gets half its start",
       {{0, "a", 0.05, 1.0}},
       {0},
       {{0.025, 1.15}},
       1.125},
      {"sentence at 0 gets no lead", {{0, "a", 0.0, 1.0}}, {0}, {{0.0, 1.15}}, 1.15},
      {"overlapping neighbour gives no padding",
       {{0, "a", 1.0, 2.0}, {1, "b", 1.5, 3.0}},
       {0},
       {{0.85, 2.0}},
       1.15},
      {"unknown ids give nothing", spaced, {7, -1}, {}, 0},
      {"no ids", spaced, {}, {}, 0},
      {"first of duplicate ids counts",
       {{0, "a", 1.0, 2.0}, {0, "dup", 8.0, 9.0}},
       {0},
       {{0.85, 2.15}},
       1.3},
      {"neighbour outside the clip still limits padding",
       {{4, "a", 1.0, 2.0}, {5, "b", 2.1, 3.0}},
       {4},
       {{0.85, 2.05}},
       1.2},
      {"extreme ids have no neighbours",
       {{std::numeric_limits<std::int64_t>::max(), "a", 1.0, 2.0}},
       {std::numeric_limits<std::int64_t>::max()},
       {{0.85, 2.15}},
       1.3},
      {"start that is not a number becomes 0",
       {{0, "a", std::numeric_limits<double>::quiet_NaN(), 1.0}},
       {0},
       {{0.0, 1.15}},
       1.15},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // The clip's own times and text stay zero or empty, so the results can come only from its ids
    // and the sentences passed in.
    const Clip clip{0, c.ids, "", 0, 0, 0};
    const auto ranges = clip.ranges(c.sentences, kPadding);
    // A wrong count ends the test here, before the loop could index past the shorter list.
    ASSERT_EQ(ranges.size(), c.ranges.size());
    for (std::size_t i = 0; i < ranges.size(); ++i) {
      EXPECT_NEAR(ranges[i].start, c.ranges[i].start, kTolerance);
      EXPECT_NEAR(ranges[i].end, c.ranges[i].end, kTolerance);
    }
    // The duration is the sum of the merged ranges: for ids 2 and 0 it is 1.25 + 1.3 = 2.55,
    // without the gap between them.
    EXPECT_NEAR(clip.duration(c.sentences, kPadding), c.duration, kTolerance);
  }
}

} // namespace
} // namespace vkl
