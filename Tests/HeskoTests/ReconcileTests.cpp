/*
 * Checks how Hesko::reconcileWords cuts detected filler spans out of timed words. One table drives
 * the test: each row holds words, fillers, options and the ranges that should come back, and the
 * loop compares them in order, so the sort by start is tested along with the cutting. Rows come in
 * pairs around a limit, such as a filler that covers 0.3 or 0.6 of a word against a fraction of
 * 0.5. After the table, the default options and the duration of a range are checked on their own.
 */
#include "Hesko/Hesko.hpp"

#include <gtest/gtest.h>

namespace vkl::test {
namespace {

using WordRange = Hesko::WordRange;
using ReconcileOptions = Hesko::ReconcileOptions;

// The last two values are the same for each filler, so rows differ only in their times.
Hesko::Detection filler(double start, double end) { return {start, end, 0.9, std::nullopt}; }

TEST(HeskoReconcileTests, CutsFillerTimeOutOfWords) {
  struct Case {
    const char *name;
    std::vector<WordRange> words;
    std::vector<Hesko::Detection> fillers;
    ReconcileOptions options;
    std::vector<WordRange> expected;
  };
  // Same fraction as the default, so these rows differ from the ones with empty options only in
  // splitting.
  const ReconcileOptions split{0.5, true};
  // The fraction is taken of what is left of the word, with fillers in order of start. In the
  // two-filler row, 1.0 to 1.6 first leaves 1.6 to 2.0; then 1.8 to 2.1 covers 0.2 of those 0.4,
  // which is half, and trims. Taken in the listed order, the late filler would cover only 0.2 of
  // the full second and leave the end alone.
  const Case cases[] = {
      {"no fillers: empty words dropped, sorted by start",
       {{2.0, 2.0, "gone"}, {3, 4, "b"}, {1, 2, "a"}},
       {},
       {},
       {{1, 2, "a"}, {3, 4, "b"}}},
      {"a filler over 0.3 of the start leaves the word",
       {{1.0, 2.0, "w"}},
       {filler(0.8, 1.3)},
       {},
       {{1.0, 2.0, "w"}}},
      {"a filler over 0.6 of the start trims it",
       {{1.0, 2.0, "w"}},
       {filler(0.8, 1.6)},
       {},
       {{1.6, 2.0, "w"}}},
      {"a filler over the whole word removes it", {{1.0, 1.5, "w"}}, {filler(0.9, 1.6)}, {}, {}},
      {"a filler inside keeps the longer right side",
       {{1.0, 2.0, "w"}},
       {filler(1.4, 1.5)},
       {},
       {{1.5, 2.0, "w"}}},
      {"a filler inside splits the word when asked",
       {{1.0, 2.0, "w"}},
       {filler(1.4, 1.5)},
       split,
       {{1.0, 1.4, "w"}, {1.5, 2.0, "w"}}},
      {"equal sides keep the left one",
       {{1.0, 2.0, "w"}},
       {filler(1.25, 1.75)},
       {},
       {{1.0, 1.25, "w"}}},
      {"two fillers trim one after the other (0.5 is not below 0.5)",
       {{1.0, 2.0, "w"}},
       {filler(1.8, 2.1), filler(1.0, 1.6)},
       {},
       {{1.6, 1.8, "w"}}},
      {"a filler ending where the word starts does not touch it",
       {{1.0, 2.0, "w"}},
       {filler(0.5, 1.0)},
       {},
       {{1.0, 2.0, "w"}}},
      {"a filler starting where the word ends does not touch it",
       {{1.0, 2.0, "w"}},
       {filler(2.0, 2.5)},
       {},
       {{1.0, 2.0, "w"}}},
      {"the end trimmed past the fraction",
       {{1.0, 2.0, "w"}},
       {filler(1.4, 2.2)},
       {},
       {{1.0, 1.4, "w"}}},
      {"a lower fraction trims a small overlap",
       {{1.0, 2.0, "w"}},
       {filler(0.8, 1.3)},
       {0.2, false},
       {{1.3, 2.0, "w"}}},
      {"split pieces are each cut by later fillers",
       {{1.0, 3.0, "long"}},
       {filler(2.4, 3.2), filler(1.8, 2.0), filler(0.9, 1.5)},
       split,
       {{1.0, 1.8, "long"}, {2.0, 2.4, "long"}}},
      {"output sorted by start across words",
       {{5.0, 6.0, "late"}, {1.0, 2.0, "early"}, {0.0, 0.0, "empty"}},
       {filler(5.2, 5.3)},
       {},
       {{1.0, 2.0, "early"}, {5.3, 6.0, "late"}}},
      {"nothing in, nothing out", {}, {filler(1, 2)}, {}, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = Hesko::reconcileWords(c.words, c.fillers, c.options);
    // A wrong count ends the test here, since the loop below would index past the shorter list.
    ASSERT_EQ(got.size(), c.expected.size());
    for (std::size_t k = 0; k < got.size(); ++k) {
      EXPECT_DOUBLE_EQ(got[k].start, c.expected[k].start) << k;
      EXPECT_DOUBLE_EQ(got[k].end, c.expected[k].end) << k;
      EXPECT_EQ(got[k].word, c.expected[k].word) << k;
    }
  }
  // Rows with empty options rest on these defaults.
  EXPECT_EQ(ReconcileOptions{}, (ReconcileOptions{0.5, false}));
  EXPECT_DOUBLE_EQ((WordRange{1.0, 1.75, "x"}).duration(), 0.75);
}

} // namespace
} // namespace vkl::test
