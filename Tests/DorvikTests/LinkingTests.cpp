/*
 * Checks the steps that lead from per-lane speech activity to speaker labels: cutting a recording
 * into voice windows, choosing the columns where a lane has enough solo frames, clustering voice
 * vectors by average linkage, placing lanes that have no vector, and joining turns. Each step is
 * called on its own with small tables whose results can be worked out by hand. Merge order is the
 * exception: it is compared with SciPy in a child process, and skipped where SciPy cannot be
 * imported.
 */
#include "Dorvik/AverageLinkage.hpp"
#include "Dorvik/Linker.hpp"
#include "Dorvik/Voices.hpp"
#include "ModelWriter/ModelWriter.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>
#include <set>

namespace vkl::test {
namespace {

using dorvik::LabelledTurn;
using dorvik::VoiceWindow;
namespace Voices = dorvik::Voices;
namespace AverageLinkage = dorvik::AverageLinkage;

// Sizes in the table are mel frames, while the kept ranges are columns. In the stride case, a
// window of 30 less two margins of 12 advances by 6 frames, exactly one column, which is the
// smallest step that still makes progress.
TEST(DorvikLinkingTests, VoiceWindowsCoverEveryColumnOnce) {
  struct Case {
    const char *name;
    std::int64_t usable, window, margin, perColumn;
  };
  const Case cases[] = {
      {"one window holds all", 96, 96, 16, 8},
      {"shorter than the window", 40, 96, 16, 8},
      {"one column past the window", 104, 96, 16, 8},
      {"several windows", 600, 96, 16, 8},
      {"no margin", 1000, 64, 0, 4},
      {"a margin of one column", 35, 8, 1, 1},
      {"a stride of one column", 90, 30, 12, 6},
      {"the shipped geometry", 3 * 3256 + 8 * 50, 3256, 400, 8},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<VoiceWindow> windows =
        Voices::plan(c.usable, c.window, c.margin, c.perColumn);
    ASSERT_FALSE(windows.empty());
    const std::int64_t columns = c.usable / c.perColumn;
    const std::int64_t windowColumns = c.window / c.perColumn;
    // The first recording column not yet covered. Comparing it with each placeLow rules out gaps
    // as well as overlaps between windows.
    std::int64_t next = 0;
    for (std::size_t w = 0; w < windows.size(); ++w) {
      const VoiceWindow &window = windows[w];
      EXPECT_EQ(window.placeLow, next) << "window " << w << " continues where the last ended";
      // keepLow counts from the window's own start, placeLow from the start of the recording.
      EXPECT_EQ(window.placeLow, window.start / c.perColumn + window.keepLow);
      EXPECT_GE(window.keepLow, 0);
      EXPECT_LE(window.keepHigh, windowColumns);
      EXPECT_LT(window.keepLow, window.keepHigh) << "every window keeps a column";
      EXPECT_EQ(window.start % c.perColumn, 0);
      // When a single window holds the whole recording it may reach past the end, and no margin
      // has to be dropped. The checks below apply once several windows are needed.
      if (c.window < c.usable) {
        // The last window must not run over the end. With 104 frames and a window of 96 it can
        // start no later than frame 8.
        EXPECT_LE(window.start + c.window, c.usable);
        if (w > 0) {
          EXPECT_GE(window.keepLow * c.perColumn, c.margin) << "its front margin is left out";
        }
        if (w + 1 < windows.size()) {
          EXPECT_GE((windowColumns - window.keepHigh) * c.perColumn, c.margin)
              << "its back margin is left out";
        }
      }
      next = window.placeLow + (window.keepHigh - window.keepLow);
    }
    EXPECT_EQ(next, columns) << "the last column is kept";
  }
  // A recording without columns still yields one window, which keeps nothing.
  EXPECT_EQ(Voices::plan(0, 96, 16, 8), (std::vector<VoiceWindow>{{0, 0, 0, 0}}));
}

// Solo frame i belongs to column (offset + i) / 4, and a column is set from 2 solo frames upwards.
// With an offset of 2, four solo frames cover frames 2 to 5 and give two to column 0 and two to
// column 1. With an offset of 4, the ones lie on frames 8 to 13: column 2 gets four, and the last
// two fall past the 3 columns and are ignored.
TEST(DorvikLinkingTests, ColumnsNeedHalfTheirFramesSolo) {
  struct Case {
    const char *name;
    std::vector<float> solo;
    std::int64_t offset;
    std::vector<bool> expected;
  };
  const Case cases[] = {
      {"exactly half of a column", {1, 1, 0, 0, /**/ 1, 0, 0, 0}, 0, {true, false, false}},
      {"one frame fewer", {1, 0, 0, 0}, 0, {false, false, false}},
      {"an offset inside a column", {1, 1, 1, 1}, 2, {true, true, false}},
      {"frames past the last column", {0, 0, 0, 0, 1, 1, 1, 1, 1, 1}, 4, {false, false, true}},
      {"an offset past the columns", {1, 1, 1, 1}, 40, {false, false, false}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Voices::columnMask(c.solo, c.offset, 3, 4), c.expected);
  }
}

TEST(DorvikLinkingTests, TheSoloMinimum) {
  EXPECT_EQ(Voices::soloMinimum(1.25, 0.5), 3) << "halves away from zero";
  EXPECT_EQ(Voices::soloMinimum(-1.25, 0.5), -3);
  EXPECT_EQ(Voices::soloMinimum(1.2, 0.5), 2);
  const std::vector<float> solo{1, 1, 1, 0, 0, 0, 0, 0};
  EXPECT_TRUE(Voices::laneMask(solo, 0, 3, 2, 4)) << "exactly the minimum";
  EXPECT_FALSE(Voices::laneMask(solo, 0, 4, 2, 4));
  EXPECT_EQ(*Voices::laneMask(solo, 0, 0, 2, 4), (dorvik::ColumnMask{0, {true, false}}));
  // The mask stores its first column beside the bits. Frames 40 to 47 at 4 per column are columns
  // 10 and 11, so two bits are kept instead of 20.
  EXPECT_EQ(*Voices::laneMask(solo, 40, 0, 20, 4), (dorvik::ColumnMask{10, {true, false}}))
      << "a lane late in the recording keeps only the columns it reaches";
}

// A unit vector in the plane, so the cosine between two of them is the cosine of the difference of
// their angles.
std::vector<float> atAngle(double degrees) {
  const double radians = degrees * std::numbers::pi / 180;
  return {static_cast<float>(std::cos(radians)), static_cast<float>(std::sin(radians))};
}

// Two clusters merge while the mean similarity of their members is strictly above the given
// cosine. In the average case the vectors at 0 and 50 degrees merge with cosine 0.64; the one at
// 100 degrees then averages (-0.17 + 0.64) / 2 = 0.23 against the pair and stays apart at 0.5.
// Similarity is the plain dot product: {1, 0} and {0.5, 0.8} give exactly 0.5 although the second
// is not of unit length.
TEST(DorvikLinkingTests, AverageLinkage) {
  struct Case {
    const char *name;
    std::vector<std::vector<float>> embeddings;
    float cosine;
    std::vector<std::int64_t> expected;
  };
  const Case cases[] = {
      {"none", {}, 0.5f, {}},
      {"one", {{1, 0}}, 0.5f, {0}},
      {"a tie keeps the earliest pair", {{1, 0}, {0.6f, 0.8f}, {0.6f, -0.8f}}, 0.5f, {0, 0, 1}},
      {"exactly at the threshold stays apart", {{1, 0}, {0.5f, 0.8f}}, 0.5f, {0, 1}},
      {"just below the distance bound merges", {{1, 0}, {0.5f, 0.8f}}, 0.49f, {0, 0}},
      // Single linkage would join all three: the middle one is near both ends.
      {"average, not single linkage", {atAngle(0), atAngle(50), atAngle(100)}, 0.5f, {0, 0, 1}},
      {"numbered by first appearance", {{0, 1}, {1, 0}, {0, 1}}, 0.9f, {0, 1, 0}},
      {"size-weighted updates",
       {atAngle(0), atAngle(1), atAngle(2), atAngle(60)},
       0.3f,
       {0, 0, 0, 0}},
      {"the dot of the shorter vector", {{1, 0, 5}, {1, 0}}, 0.9f, {0, 0}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AverageLinkage::cluster(c.embeddings, c.cosine), c.expected);
  }
}

// The merges as pairs of member sets, in order.
using MemberPair = std::pair<std::set<std::int64_t>, std::set<std::int64_t>>;

// Replays the merges on member sets. A cosine of -1 puts the distance bound at its maximum of 2,
// so clustering does not stop early and the whole order can be compared.
std::vector<MemberPair> ourMerges(const std::vector<std::vector<float>> &embeddings) {
  std::vector<std::set<std::int64_t>> members(embeddings.size());
  for (std::size_t i = 0; i < members.size(); ++i)
    members[i] = {static_cast<std::int64_t>(i)};
  std::vector<MemberPair> merges;
  for (const AverageLinkage::Merge &m : AverageLinkage::merges(embeddings, -1.0f)) {
    auto &kept = members[static_cast<std::size_t>(m.kept)];
    auto &removed = members[static_cast<std::size_t>(m.removed)];
    // minmax puts the two sets in a fixed order, whichever side was kept. It returns references,
    // so the sets must be copied into the list before the next line enlarges the kept one.
    merges.push_back(std::minmax(kept, removed));
    kept.insert(removed.begin(), removed.end());
  }
  return merges;
}

TEST(DorvikLinkingTests, MergeOrderMatchesSciPy) {
  if (std::system("/usr/bin/python3 -c 'import scipy.cluster.hierarchy' 2>/dev/null") != 0)
    GTEST_SKIP() << "python3-scipy is not installed";
  std::mt19937 random(11);
  std::normal_distribution<float> normal;
  std::vector<std::vector<float>> embeddings(14, std::vector<float>(6));
  for (auto &e : embeddings) {
    for (float &v : e)
      v = normal(random);
    // SciPy's cosine metric normalises the vectors, while the clustering here uses plain dot
    // products. Unit length makes the two measures agree.
    e = dorvik::Linker::unit(e);
  }
  const modelwriter::ScratchFolder scratch;
  {
    // The enclosing block closes the file, and so flushes it, before the script is started.
    std::ofstream data(scratch / "x.txt");
    // Nine significant digits are enough to restore a float exactly from text.
    data.precision(9);
    for (const auto &e : embeddings) {
      for (float v : e)
        data << v << ' ';
      data << '\n';
    }
    std::ofstream(scratch / "link.py")
        << "import sys, numpy\nfrom scipy.cluster.hierarchy import linkage\n"
           "x = numpy.loadtxt(sys.argv[1])\n"
           "for a, b, d, n in linkage(x, method='average', metric='cosine'):\n"
           "    print(int(a), int(b))\n";
  }
  const std::string command =
      "/usr/bin/python3 " + (scratch / "link.py").string() + " " + (scratch / "x.txt").string();
  FILE *pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  // SciPy gives the cluster made by merge k the number n + k. Starting with the 14 single points
  // and appending each union keeps list positions equal to those numbers, so the first merge
  // becomes entry 14.
  std::vector<std::set<std::int64_t>> clusters;
  for (std::size_t i = 0; i < embeddings.size(); ++i)
    clusters.push_back({static_cast<std::int64_t>(i)});
  std::vector<MemberPair> theirs;
  long a = 0, b = 0;
  while (std::fscanf(pipe, "%ld %ld", &a, &b) == 2) {
    const auto &x = clusters[static_cast<std::size_t>(a)];
    const auto &y = clusters[static_cast<std::size_t>(b)];
    theirs.push_back(std::minmax(x, y));
    // The union is built as a separate set because x and y refer into the list, and the push_back
    // below may move its storage.
    std::set<std::int64_t> merged = x;
    merged.insert(y.begin(), y.end());
    clusters.push_back(merged);
  }
  // A script that fails part way gives a non-zero exit status here, before its partial output is
  // compared.
  ASSERT_EQ(pclose(pipe), 0);
  ASSERT_EQ(theirs.size(), embeddings.size() - 1);
  EXPECT_EQ(ourMerges(embeddings), theirs);
}

// Candidates are ranked by the smallest time gap, then by the largest total overlap, then by
// position; overlapping and touching turns both count as a gap of 0. In the case with two turns,
// lanes 10 and 20 both have gap 0, but lane 20 overlaps for 1 + 1 seconds against 1. The result is
// the entry of `lanes`, not its index.
TEST(DorvikLinkingTests, NearestLaneInTime) {
  const std::vector<std::int64_t> lanes{10, 20, 30};
  struct Case {
    const char *name;
    std::vector<LabelledTurn> turns;
    std::vector<std::vector<LabelledTurn>> candidates;
    std::int64_t expected;
  };
  const Case cases[] = {
      {"overlapping one", {{5, 7, 0}}, {{{0, 1, 0}}, {{6, 9, 0}}, {{20, 21, 0}}}, 20},
      {"the larger overlap of several", {{5, 9, 0}}, {{{4, 6, 0}}, {{6, 9, 0}}, {{8, 9.5, 0}}}, 20},
      {"the smallest gap", {{5, 6, 0}}, {{{0, 1, 0}}, {{8, 9, 0}}, {{6.5, 7, 0}}}, 30},
      {"touching is a gap of 0", {{5, 6, 0}}, {{{0, 1, 0}}, {{6, 9, 0}}, {{6.5, 7, 0}}}, 20},
      {"equal gaps: the larger overlap total",
       {{0, 2, 0}, {10, 12, 0}},
       {{{1, 3, 0}}, {{1, 3, 0}, {11, 13, 0}}, {{20, 21, 0}}},
       20},
      {"remaining ties: the earlier", {{5, 6, 0}}, {{{7, 8, 0}}, {{3, 4, 0}}, {{7, 8, 0}}}, 10},
      {"a lane without turns", {}, {{{0, 1, 0}}, {{6, 9, 0}}, {}}, 10},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Voices::nearest(c.turns, c.candidates, lanes), c.expected);
  }
  // Labels are renumbered in the order they first occur: 5 becomes 0, 2 becomes 1 and 7 becomes 2.
  EXPECT_EQ(Voices::firstAppearance({5, 2, 5, 7}), (std::vector<std::int64_t>{0, 1, 0, 2}));
  EXPECT_TRUE(Voices::firstAppearance({}).empty());
}

TEST(DorvikLinkingTests, LanesWithoutAVoiceVector) {
  // Lanes 0 and 2 have voice vectors (clusters 0 and 1); lanes 1 and 3 have none.
  const std::vector<std::vector<LabelledTurn>> turns = {
      {{0, 4, 0}},   // lane 0
      {{3, 5, 1}},   // lane 1: overlaps lane 0 only
      {{4.5, 9, 2}}, // lane 2
      {{3.9, 8, 3}}, // lane 3: overlaps both, lane 2 for longer
  };
  // clusters[i] belongs to lane embedded[i]. Lane 1 shares 1 s with lane 0 and 0.5 s with lane 2,
  // so it folds into lane 0; lane 3 shares 0.1 s and 3.5 s and folds into lane 2. With clusters
  // {1, 0} that first gives {1, 1, 0, 0}, which is renumbered to {0, 0, 1, 1}. Without "fold" the
  // lanes lacking a vector get new numbers, here 2 and 3, and no renumbering follows.
  struct Case {
    const char *name;
    std::vector<std::int64_t> clusters, embedded;
    std::optional<std::string> voiceless;
    std::vector<std::int64_t> expected;
  };
  const Case cases[] = {
      {"fold: the one overlapped, then the longest overlap", {0, 1}, {0, 2}, "fold", {0, 0, 1, 1}},
      {"fold renumbers by first appearance", {1, 0}, {0, 2}, "fold", {0, 0, 1, 1}},
      {"without fold: new speakers after the clusters", {0, 1}, {0, 2}, std::nullopt, {0, 2, 1, 3}},
      {"another text is no fold", {0, 1}, {0, 2}, "join", {0, 2, 1, 3}},
      {"none embedded, fold", {}, {}, "fold", {0, 1, 2, 3}},
      {"none embedded, no fold", {}, {}, std::nullopt, {0, 1, 2, 3}},
      {"one cluster, fold", {0, 0}, {0, 2}, "fold", {0, 0, 0, 0}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Voices::labels(c.clusters, c.embedded, turns, c.voiceless), c.expected);
  }
}

// Turns come back sorted by label and then by start, so label 1 precedes label 2 even when it
// speaks later. Turns of one label join across a gap of half a microsecond but not of 0.1 s. A
// joined turn ends at the latest end seen: after 0 to 10, the turn 2 to 3 must not shorten it.
TEST(DorvikLinkingTests, JoiningTurns) {
  struct Case {
    const char *name;
    std::vector<LabelledTurn> turns;
    std::vector<LabelledTurn> expected;
  };
  const Case cases[] = {
      {"touching", {{5, 8, 1}, {0, 5, 1}}, {{0, 8, 1}}},
      {"half a microsecond apart", {{0, 5, 1}, {5.0000005, 8, 1}}, {{0, 8, 1}}},
      {"a tenth of a second apart", {{0, 5, 1}, {5.1, 8, 1}}, {{0, 5, 1}, {5.1, 8, 1}}},
      {"never across labels", {{0, 5, 2}, {5, 8, 1}}, {{5, 8, 1}, {0, 5, 2}}},
      {"a turn inside another", {{0, 10, 0}, {2, 3, 0}, {9, 12, 0}}, {{0, 12, 0}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dorvik::Linker::joined(c.turns), c.expected);
  }
}

} // namespace
} // namespace vkl::test
