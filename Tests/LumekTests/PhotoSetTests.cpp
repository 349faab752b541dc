/*
 * Tests for ranking photos and for finding similar and duplicate ones in a list. rank turns one
 * Analysis into three numbers, and best compares those vectors across a list and gives the
 * position of the winner. similar and duplicates both work on embedding products: the first sorts
 * a set against one query, while the second joins photos whose product reaches an earlier photo's
 * threshold, within a time window when times are given. Results refer to photos by their position
 * in the input list, so skipped photos must not shift the numbering.
 */
#include "Lumek/PhotoSet.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vkl::lumek {
namespace {

using Groups = std::vector<std::vector<std::int64_t>>;
// A product of at least 0.9, taken at most 10 seconds apart, or 3 when the earlier photo shows
// people.
const DuplicateRule kRule{0.9, 10, 3};

Analysis photo(std::optional<std::vector<float>> embedding = std::nullopt, double keeper = 0) {
  Analysis analysis;
  analysis.model = "lumek";
  analysis.embedding = std::move(embedding);
  analysis.scores = Scores{0, keeper, 0};
  return analysis;
}

// Carrying a rule lets a photo collect later ones; one made by photo() can join a group but cannot
// start it.
Analysis anchor(std::vector<float> embedding, double keeper = 0) {
  Analysis analysis = photo(std::move(embedding), keeper);
  analysis.duplicates = kRule;
  return analysis;
}

Face face(Box box, double quality, double confidence = 0.9) {
  Face f;
  f.box = box;
  f.quality = quality;
  f.detectionConfidence = confidence;
  return f;
}

TEST(Rank, FaceScoreEyesAndKeeper) {
  struct Case {
    const char *name;
    std::vector<Face> faces;
    bool eyesClosed;
    std::optional<Scores> scores;
    std::vector<double> expected;
  };
  // The three numbers are eyes open (1 or 0), face score and keeper. Faces below the confidence
  // limit count as absent, which gives the neutral 0.5. The face score is the area-weighted mean
  // of quality rounded to one decimal: (0.25 × 0.8 + 0.01 × 0.2) / 0.26 = 0.777 becomes 0.8, where
  // a plain mean would give 0.5.
  const Case cases[] = {
      {"no faces, no scores", {}, false, std::nullopt, {1, 0.5, 0}},
      {"only unconfident faces",
       {face({0, 0, 1, 1}, 0.1, 0.49)},
       false,
       Scores{0, 0.7, 0},
       {1, 0.5, 0.7}},
      {"quarter quality rounds up",
       {face({0, 0, 0.5, 0.5}, 0.25)},
       false,
       std::nullopt,
       {1, 0.3, 0}},
      {"area weighted 0.777",
       {face({0, 0, 0.5, 0.5}, 0.8), face({0.5, 0.5, 0.6, 0.6}, 0.2)},
       false,
       std::nullopt,
       {1, 0.8, 0}},
      {"eyes closed", {}, true, Scores{0, 0.9, 0}, {0, 0.5, 0.9}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Analysis a = photo();
    a.faces = c.faces;
    a.scores = c.scores;
    if (c.eyesClosed)
      a.confidences[Tag::eyesClosed] = 0.8;
    const auto vector = rank(a);
    ASSERT_EQ(vector.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i)
      EXPECT_NEAR(vector[i], c.expected[i], 1e-12) << i;
  }
}

TEST(Best, PicksTheFirstGreatestVector) {
  EXPECT_FALSE(best({}).has_value());
  EXPECT_EQ(best({photo()}), 0);
  Analysis closed = photo(std::nullopt, 0.99);
  // Eyes are compared before the keeper, so 0.99 with closed eyes loses to 0.1 with open ones.
  closed.confidences[Tag::eyesClosed] = 0.8;
  EXPECT_EQ(best({closed, photo(std::nullopt, 0.1)}), 1);
  // On a tie the lower index stays, so a later photo must be strictly better to win.
  EXPECT_EQ(best({photo(std::nullopt, 0.4), photo(std::nullopt, 0.4)}), 0);
  EXPECT_EQ(best({photo(std::nullopt, 0.1), photo(std::nullopt, 0.6), photo(std::nullopt, 0.6)}),
            1);
  // A NaN keeper ranks below every number.
  EXPECT_EQ(best({photo(std::nullopt, std::nan("")), photo(std::nullopt, 0.1)}), 1);
  // Both orders are tried because comparisons with NaN are false: a bare "greater than" would pass
  // this line and fail the one before.
  EXPECT_EQ(best({photo(std::nullopt, 0.1), photo(std::nullopt, std::nan(""))}), 0);
}

TEST(Similar, OrderLimitAndLengths) {
  const Analysis query = photo(std::vector<float>{1});
  std::vector<Analysis> set;
  // One-element embeddings against the query {1} make each product equal to s itself.
  for (float s : {0.1f, 0.9f, 0.5f, 0.9f, 0.2f})
    set.push_back(photo(std::vector<float>{s}));
  struct Case {
    std::int64_t limit;
    std::vector<std::int64_t> indices;
  };
  // Equal products keep list order, hence 1 before 3. A limit of zero or less gives nothing, and
  // one beyond the set gives the whole set.
  for (const Case &c : {Case{0, {}}, Case{-1, {}}, Case{2, {1, 3}}, Case{9, {1, 3, 2, 4, 0}}}) {
    SCOPED_TRACE(c.limit);
    std::vector<std::int64_t> indices;
    for (const auto &pair : similar(query, set, c.limit))
      indices.push_back(pair.index);
    EXPECT_EQ(indices, c.indices);
  }
  // The product is a float widened to double, so it equals 0.9f and not the double 0.9.
  EXPECT_EQ(similar(query, set, 1).front().similarity, static_cast<double>(0.9f));
  EXPECT_TRUE(similar(photo(), set, 5).empty());

  // Photo 0 has another length than the query and photo 1 has no embedding, so both are left out,
  // yet the others keep their original indices.
  std::vector<Analysis> mixed{
      photo(std::vector<float>{1, 0}), photo(), photo(std::vector<float>{0.5f}),
      photo(std::vector<float>{std::nanf("")}), photo(std::vector<float>{0.25f})};
  const auto result = similar(query, mixed, 10);
  ASSERT_EQ(result.size(), 3u);
  EXPECT_EQ(result[0].index, 2);
  EXPECT_EQ(result[1].index, 4);
  EXPECT_EQ(result[2].index, 3); // NaN last
}

TEST(Duplicates, TimeWindows) {
  const std::vector<float> unit{1, 0};
  struct Case {
    const char *name;
    std::vector<std::optional<double>> times;
    bool firstShowsPeople;
    Groups expected;
  };
  // A gap equal to the window still counts. A photo without a time, or beyond the end of the
  // times, joins nothing. In the last case the scan runs 50, 95, 100 seconds, so photo 2 collects
  // photo 0, and the group still lists 0 first because their ranks tie.
  const Case cases[] = {
      {"0, 5 and 100 s", {0.0, 5.0, 100.0}, false, {{0, 1}}},
      {"people window exceeded", {0.0, 5.0, 100.0}, true, {}},
      {"inside the people window", {0.0, 2.0, 100.0}, true, {{0, 1}}},
      {"gap equal to the window", {0.0, 10.0, 100.0}, false, {{0, 1}}},
      {"a missing time", {0.0, std::nullopt, 4.0}, false, {{0, 2}}},
      {"times shorter than the list", {0.0, 1.0}, false, {{0, 1}}},
      {"scanned by time", {100.0, 50.0, 95.0}, false, {{0, 2}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Analysis> set{anchor(unit), anchor(unit), anchor(unit)};
    if (c.firstShowsPeople)
      set[0].confidences[Tag::people] = 0.6;
    EXPECT_EQ(duplicates(set, c.times), c.expected);
  }
  std::vector<Analysis> set{anchor(unit), anchor(unit), anchor(unit)};
  // Without a list of times no window applies, and similarity alone decides.
  EXPECT_EQ(duplicates(set), (Groups{{0, 1, 2}}));
}

TEST(Duplicates, GroupingRules) {
  const std::vector<float> a{1, 0}, b{0.8f, 0.6f}, c{0.28f, 0.96f}, x{0, 1};
  {
    SCOPED_TRACE("joiner without a rule, photo without embedding");
    std::vector<Analysis> set{anchor(a), photo(a), photo()};
    EXPECT_EQ(duplicates(set), (Groups{{0, 1}}));
  }
  {
    SCOPED_TRACE("only the earlier photo's rule applies");
    std::vector<Analysis> set{photo(a), anchor(a)};
    EXPECT_TRUE(duplicates(set).empty());
  }
  {
    SCOPED_TRACE("transitive 0-2-4");
    // a·b = 0.8, b·c = 0.8, a·c = 0.28 with similarity 0.75.
    std::vector<Analysis> set{anchor(a), anchor(x), anchor(b), anchor(x), anchor(c)};
    for (auto &p : set)
      p.duplicates->similarity = 0.75;
    // Both stand-alone photos get vectors with products of 0 or less against the rest. Left as x,
    // they would reach 0.96 with c and join the chain.
    set[1].embedding = std::vector<float>{-1, 0};
    set[3].embedding = std::vector<float>{0, -1};
    EXPECT_EQ(duplicates(set), (Groups{{0, 2, 4}}));
  }
  {
    SCOPED_TRACE("groups best first, ordered by first member");
    const std::vector<float> e1{1, 0, 0, 0}, e2{0, 1, 0, 0}, e3{0, 0, 1, 0}, e4{0, 0, 0, 1};
    std::vector<Analysis> set(10, photo(std::vector<float>{0, 0, 0, -1}));
    for (auto &p : set)
      p.embedding->at(0) = -5; // distinct from every group vector
    // Photo 7 has the better keeper and so leads photo 3, which started the group. Groups are then
    // sorted by that leading index, which puts {5, 6} ahead of {7, 3}.
    set[3] = anchor(e1, 0.1);
    set[7] = photo(e1, 0.9);
    set[5] = anchor(e2, 0.5);
    set[6] = photo(e2, 0.5);
    set[8] = anchor(e3, 0.5);
    set[9] = photo(e3, 0.1);
    set[0] = photo(e4);
    // A zero vector has product 0 with everything, far below the threshold. The untouched fillers
    // 2 and 4 do match each other but have no rule, so they form no group.
    set[1] = photo(std::vector<float>{0, 0, 0, 0});
    EXPECT_EQ(duplicates(set), (Groups{{5, 6}, {7, 3}, {8, 9}}));
  }
  {
    SCOPED_TRACE("different lengths and empty embeddings");
    std::vector<Analysis> set{anchor(a), anchor(std::vector<float>{1, 0, 0})};
    EXPECT_TRUE(duplicates(set).empty());
    std::vector<Analysis> empty{anchor({}), anchor({})};
    EXPECT_TRUE(duplicates(empty).empty());
    // The product of two empty embeddings is 0. It fails 0.9 but meets a threshold of 0, since
    // reaching the threshold is enough.
    empty[0].duplicates->similarity = 0;
    EXPECT_EQ(duplicates(empty), (Groups{{0, 1}}));
  }
  EXPECT_TRUE(duplicates({}).empty());
}

} // namespace
} // namespace vkl::lumek

namespace vkl::lumek {
namespace {

// Pairs computed side by side must give each pair's own in-order single-precision sum, also for
// the last pairs of a batch that is not full.
TEST(Similar, BatchedProductsMatchThePlainDotProduct) {
  std::vector<Analysis> set;
  // Neither 19 photos nor 37 elements divide evenly into lanes of 4, 8 or 16, so leftovers occur
  // in both directions. Mixing factors of 1e7 and 0.37 makes the float sum depend on the order of
  // additions.
  for (int k = 0; k < 19; ++k) {
    std::vector<float> embedding;
    for (int i = 0; i < 37; ++i)
      embedding.push_back(static_cast<float>(((k * 31 + i * 17) % 23) - 11) *
                          (i % 5 == 0 ? 1e7f : 0.37f));
    set.push_back(photo(std::move(embedding)));
  }
  const Analysis query = set[4];
  const auto result = similar(query, set, 100);
  ASSERT_EQ(result.size(), set.size());
  for (const auto &pair : result) {
    SCOPED_TRACE(pair.index);
    // Exact equality is intended: a sum reordered across lanes could differ in its last bits.
    EXPECT_EQ(pair.similarity, *query.similarity(set[pair.index]));
  }
}

} // namespace
} // namespace vkl::lumek

namespace vkl::lumek {
namespace {

// Seventy photos, so that matching pairs lie in different blocks of the lane-wise comparison;
// with every capture time equal, the time path compares the same pairs.
TEST(Duplicates, ManyPhotosGroupTheSameWithAndWithoutTimes) {
  std::vector<Analysis> set;
  for (int k = 0; k < 70; ++k) {
    std::vector<float> embedding(7, 0.0f);
    embedding[k % 7] = 1;
    set.push_back(k % 3 == 0 ? anchor(embedding) : photo(embedding));
  }
  // Each residue's group starts at its first anchor (a multiple of 3): the photos before it
  // have no rule and no earlier anchor to join.
  Groups expected;
  // Residue 1 holds photos 1, 8, 15 and so on; 15 is its first multiple of 3, so 1 and 8 stay out.
  // The other starts follow the same way.
  for (int first : {0, 3, 6, 9, 12, 15, 18}) {
    std::vector<std::int64_t> group;
    for (int k = first; k < 70; k += 7)
      group.push_back(k);
    expected.push_back(group);
  }
  EXPECT_EQ(duplicates(set), expected);
  EXPECT_EQ(duplicates(set, std::vector<std::optional<double>>(70, 0.0)), expected);
}

} // namespace
} // namespace vkl::lumek
