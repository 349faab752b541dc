/*
 * Runs the steps from model scores to timed speaker turns on tables small enough to work out by
 * hand. Presence and mask values become half-open frame stretches, a frame clock turns those into
 * seconds, and queries are renumbered as speakers. Cutting a long frame count into windows is
 * checked on its own.
 */
#include "Dorvik/Decision.hpp"
#include "Dorvik/Diarization.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vkl::test {
namespace {

using dorvik::Decision;
using dorvik::Diarization;
using dorvik::FrameClock;
using dorvik::Piece;
using Stretch = Decision::Stretch;

TEST(DorvikDecisionTests, StretchesOfPresenceAndMasks) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char *name;
    // In order: presence threshold, mask threshold, rule, pool size.
    Decision decision;
    std::vector<float> presence;
    // One row of `frames` values per query, rows end to end; the empty comments below mark the
    // borders of rows or pool blocks.
    std::vector<float> masks;
    std::int64_t frames;
    std::vector<Stretch> expected;
  };
  const Case cases[] = {
      {"runs of each present query",
       {0.5f, 0.5f, Decision::Rule::mask, 1},
       {0.9f, 0.8f},
       {0.9f, 0.9f, 0.1f, 0.9f, /**/ 0.1f, 0.6f, 0.6f, 0.1f},
       4,
       {{0, 0, 2}, {0, 3, 4}, {1, 1, 3}}},
      {"presence equal to its threshold is absent",
       {0.5f, 0.5f, Decision::Rule::mask, 1},
       {0.5f, nan},
       {0.9f, 0.9f, 0.9f, 0.9f},
       2,
       {}},
      {"a mask equal to its threshold is inactive",
       {0.5f, 0.5f, Decision::Rule::mask, 1},
       {0.9f},
       {0.5f, 0.51f, 0.5f},
       3,
       {{0, 1, 2}}},
      {"the product rule scales by presence",
       {0.5f, 0.5f, Decision::Rule::product, 1},
       {0.6f},
       {0.9f, 0.8f, 0.7f},
       3,
       {{0, 0, 1}}},
      {"the mask rule does not",
       {0.5f, 0.5f, Decision::Rule::mask, 1},
       {0.6f},
       {0.9f, 0.8f, 0.7f},
       3,
       {{0, 0, 3}}},
      {"pool 4 over 10 frames averages 0-3, 4-7 and 8-9",
       {0.5f, 0.5f, Decision::Rule::mask, 4},
       {1.0f},
       {1.0f, 1.0f, 0.0f, 0.0f, /**/ 0.0f, 0.0f, 0.0f, 0.6f, /**/ 1.0f, 0.2f},
       10,
       {{0, 8, 10}}},
      {"pool 4: a block mean above the threshold",
       {0.5f, 0.4f, Decision::Rule::mask, 4},
       {1.0f},
       {1.0f, 1.0f, 0.0f, 0.0f, /**/ 0.0f, 0.0f, 0.0f, 0.6f, /**/ 0.0f, 0.0f},
       10,
       {{0, 0, 4}}},
      {"pool 0 and 1 leave the row",
       {0.5f, 0.5f, Decision::Rule::mask, 0},
       {1.0f},
       {1.0f, 0.0f, 1.0f},
       3,
       {{0, 0, 1}, {0, 2, 3}}},
      {"a run to the end closes at the frame count",
       {0.5f, 0.5f, Decision::Rule::mask, 1},
       {0.7f},
       {0.1f, 0.9f, 0.9f},
       3,
       {{0, 1, 3}}},
      {"a NaN mask is inactive",
       {0.5f, 0.5f, Decision::Rule::mask, 1},
       {0.7f},
       {0.9f, nan, 0.9f},
       3,
       {{0, 0, 1}, {0, 2, 3}}},
      {"no frames", {0.5f, 0.5f, Decision::Rule::mask, 4}, {0.9f}, {}, 0, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Both thresholds are strict. With pool 4 the block means 0.5, 0.15 and 0.6 (the last over two
    // frames) leave only frames 8 and 9 above 0.5. The product rule turns masks 0.9 and 0.8 at
    // presence 0.6 into 0.54 and 0.48, so only the first passes.
    EXPECT_EQ(c.decision.stretches(c.presence, c.masks, c.frames), c.expected);
  }
}

TEST(DorvikDecisionTests, Sigmoid) {
  const std::vector<float> values = Decision::sigmoid({0.0f, 2.0f, -100.0f});
  EXPECT_EQ(values[0], 0.5f);
  EXPECT_EQ(values[1], 1.0f / (1.0f + std::exp(-2.0f)));
  // An exact zero fits the form 1 / (1 + e^-x): e^100 overflows a float to infinity, while e^-100
  // itself would still be a nonzero subnormal.
  EXPECT_EQ(values[2], 0.0f);
}

TEST(DorvikDecisionTests, PiecesOfTheLargestWindow) {
  struct Case {
    const char *name;
    std::int64_t frames;
    std::vector<Piece> expected;
  };
  const Case cases[] = {
      {"no frames", 0, {{0, 0}}},
      {"fewer than none", -3, {{0, 0}}},
      {"shorter than the window", 100, {{0, 100}}},
      {"exactly the window", 128, {{0, 128}}},
      {"one frame more", 129, {{0, 128}, {128, 129}}},
      {"several", 300, {{0, 128}, {128, 256}, {256, 300}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // A count of zero or less still gives one piece, {0, 0}, not an empty list.
    EXPECT_EQ(dorvik::Pieces::cut(c.frames, 128), c.expected);
  }
}

TEST(DorvikDecisionTests, ResultOfASinglePiece) {
  const Diarization halfSeconds(std::vector<Stretch>{{1, 2, 5}}, FrameClock{0.5, 0.25}, 4.0);
  ASSERT_EQ(halfSeconds.turns.size(), 1u);
  // The start is 0.25 + 2 × 0.5 − 0.25 = 1.0. The end is the centre of the last frame, 4, at 2.25
  // plus half a step, 2.5. The lone query 1 becomes speaker 0.
  EXPECT_EQ(halfSeconds.turns[0], (dorvik::Turn{1.0, 2.5, 0}));
  EXPECT_EQ(halfSeconds.speakerCount, 1);
  EXPECT_EQ(halfSeconds.duration, 4.0);

  // A stretch from frame 0 with a centre below half a step starts at 0; queries are renumbered
  // by their first turn.
  const Diarization d(std::vector<Stretch>{{0, 3, 4}, {1, 0, 2}}, FrameClock{0.01, 0.0025}, 1.0);
  ASSERT_EQ(d.turns.size(), 2u);
  // Query 1 is listed second but starts first: 0.0025 − 0.005 is negative, so its start is held at
  // 0 and it becomes speaker 0.
  EXPECT_EQ(d.turns[0].start, 0.0);
  EXPECT_EQ(d.turns[0].speaker, 0);
  EXPECT_DOUBLE_EQ(d.turns[0].end, 0.0025 + 0.01 + 0.005);
  EXPECT_EQ(d.turns[1].speaker, 1);
  EXPECT_DOUBLE_EQ(d.turns[1].start, 0.0025 + 0.03 - 0.005);
}

} // namespace
} // namespace vkl::test
