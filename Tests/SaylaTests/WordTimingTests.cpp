/*
 * Checks the steps that turn token ids into one list of timed words: pieces are grouped into
 * words, word ends are pulled back to the last sound, the word lists of two overlapping windows
 * are spliced, the seam is repaired and overlapping times are cut. Word lists go in and word lists
 * come out, so most tests are tables of input and expected output. Words are matched by their
 * folded text, which ignores case and punctuation. A splice without a shared run cuts at the
 * boundary and mends the seam, so its expected lists must also agree with the repairJoin cases.
 */
#include "Sayla/WordTiming.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vkl::sayla {
namespace {

using Words = std::vector<Word>;
using List = std::vector<std::int64_t>;

// A token id is an index into this list, so reordering it changes the meaning of the id lists
// below. The mark U+2581 at the front of a piece opens a new word: ids 0 and 1 join to "there",
// while id 2 starts "cat". Id 3 is a control piece, id 4 a mark without text, and id 6 has a
// second mark inside.
const std::vector<std::string> kPieces = {"\u2581the", "re", "\u2581cat",      "<unk>",
                                          "\u2581",    "s",  "\u2581a\u2581b", "\u2581dog"};

// The constructor lifts an end that lies before the start, so (2.0, 1.0) becomes a word of length
// 0. Decoding from JSON bypasses that rule and keeps 1.0, so a decoded word can have its end
// before its start.
TEST(WordTimingTests, WordRaisesAnEndBeforeItsStartButDecodingKeepsIt) {
  const Word raised("x", 2.0, 1.0);
  EXPECT_EQ(raised.end, 2.0);
  EXPECT_EQ(raised.duration(), 0.0);
  EXPECT_EQ(Word("x", 1.0, 1.5).duration(), 0.5);

  const nlohmann::json json = Word("Hi,", 0.25, 0.75);
  EXPECT_EQ(json, nlohmann::json::parse(R"({"text":"Hi,","start":0.25,"end":0.75})"));
  const Word decoded = nlohmann::json::parse(R"({"text":"x","start":2.0,"end":1.0})").get<Word>();
  EXPECT_EQ(decoded.start, 2.0);
  EXPECT_EQ(decoded.end, 1.0);
  // A missing key must throw rather than leave a default time in the word.
  EXPECT_THROW((void)nlohmann::json::parse(R"({"text":"x","start":2.0})").get<Word>(),
               nlohmann::json::exception);
}

TEST(WordTimingTests, FoldKeepsLettersMarksNumbersAndTheApostrophe) {
  struct Case {
    const char *name;
    std::string a, b;
    bool same;
  };
  const Case cases[] = {
      {"capitals and a full stop", "Home.", "home", true},
      {"trailing comma", "cat,", "Cat", true},
      {"digits stay", "route66", "route 66!", true},
      {"apostrophe stays", "don't", "dont", false},
      {"typographic apostrophe is dropped", "don\u2019t", "dont", true},
      {"the two apostrophes differ", "don\u2019t", "don't", false},
      {"accents stay", "caf\u00e9", "cafe", false},
      {"canonical equivalents agree", "cafe\u0301", "CAF\u00c9", true},
      {"full fold", "STRASSE", "stra\u00dfe", true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fold(c.a) == fold(c.b), c.same);
  }
  // Pins the folded form itself, since the table above only compares two folds with each other.
  EXPECT_EQ(fold("Don't!"), "don't");
}

TEST(WordTimingTests, TimedWordsGroupPiecesIntoWords) {
  struct Case {
    const char *name;
    List tokens, frames, ends;
    double secondsPerFrame, offset;
    Words expected;
  };
  // A start is offset + seconds per frame * the frame of the word's first piece with text, so
  // frame 10 gives 5.0 + 0.08 * 10 = 5.8. An end uses the largest end frame seen so far, which is
  // why "cat" with end frame 3 still ends at 9 after "the". Skipped ids do not raise that maximum:
  // their 50, 70 and 80 leave "there" ending at 7. A missing frame counts as 0 and a missing end
  // leaves the maximum as it was, giving "dog" 0.0 to 6.0.
  const Case cases[] = {
      {"no tokens", {}, {}, {}, 0.08, 0.0, {}},
      {"the example",
       {0, 1, 2},
       {10, 12, 20},
       {11, 13, 21},
       0.08,
       5.0,
       {Word("there", 5.0 + 0.08 * 10, 5.0 + 0.08 * 13),
        Word("cat", 5.0 + 0.08 * 20, 5.0 + 0.08 * 21)}},
      {"ids outside and control pieces leave no trace",
       {-1, 0, 99, 3, 1},
       {1, 2, 3, 4, 5},
       {50, 6, 70, 80, 7},
       1.0,
       0.0,
       {Word("there", 2.0, 7.0)}},
      {"a bare mark adds no text, the next piece sets the start",
       {4, 5, 2},
       {1, 3, 4},
       {2, 4, 5},
       1.0,
       0.0,
       {Word("s", 3.0, 4.0), Word("cat", 4.0, 5.0)}},
      {"a first piece without a mark starts a word",
       {1, 2},
       {0, 2},
       {1, 3},
       1.0,
       0.0,
       {Word("re", 0.0, 1.0), Word("cat", 2.0, 3.0)}},
      {"marks inside a piece are dropped", {6}, {2}, {3}, 1.0, 0.0, {Word("ab", 2.0, 3.0)}},
      {"the largest end is never reset",
       {0, 2},
       {1, 2},
       {9, 3},
       1.0,
       0.0,
       {Word("the", 1.0, 9.0), Word("cat", 2.0, 9.0)}},
      {"short frame and end lists",
       {0, 1, 7},
       {4},
       {5, 6},
       1.0,
       0.0,
       {Word("there", 4.0, 6.0), Word("dog", 0.0, 6.0)}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(timedWords(c.tokens, c.frames, c.ends, kPieces, c.secondsPerFrame, c.offset),
              c.expected);
  }
}

TEST(WordTimingTests, RefineEndsPullsEndsBackToTheLastLoudFrame) {
  // 100 samples per 10 ms frame at 10 kHz.
  const double rate = 10000;
  // Sound in samples 0 to 99 only, which is frame 0. A word from 2.0 to 2.1 in a window that
  // starts at 2.0 therefore ends at 2.0 + 100 / 10000 = 2.01.
  std::vector<float> firstFrameOnly(1000, 0.0f);
  std::fill_n(firstFrameOnly.begin(), 100, 0.5f);
  // The level drops to a tenth at sample 300, so the energy falls from 0.25 to 0.0025. Frames that
  // quiet do not count as sound, and the end moves to 0.03.
  std::vector<float> quietTail(1000, 0.5f);
  std::fill(quietTail.begin() + 300, quietTail.end(), 0.05f); // 1 % of the energy
  // The word ends at 0.026, sample 260, inside the frame of samples 200 to 299. Sound starts at
  // sample 250, so that frame would give 0.03, which is later than the old end and must not be
  // used.
  std::vector<float> soundAfterEnd(1000, 0.0f);
  std::fill(soundAfterEnd.begin() + 250, soundAfterEnd.end(), 0.5f);
  struct Case {
    const char *name;
    std::vector<float> samples;
    Word word;
    double windowStart;
    Word expected;
  };
  // Refinement may only shorten a word. Where there is nothing to measure, the word comes back
  // unchanged: silence throughout, a word before the window start, an end at sample 2000 of 1000,
  // or a length of 0.
  const Case cases[] = {
      {"sound only in the first frame", firstFrameOnly, Word("a", 2.0, 2.1), 2.0,
       Word("a", 2.0, 2.01)},
      {"a quiet tail is cut off", quietTail, Word("a", 0.0, 0.1), 0.0, Word("a", 0.0, 0.03)},
      {"all zero keeps its end", std::vector<float>(1000, 0.0f), Word("a", 0.0, 0.05), 0.0,
       Word("a", 0.0, 0.05)},
      // The last frame reaches past the end into sound: the refined end would be later.
      {"never later than the old end", soundAfterEnd, Word("a", 0.0, 0.026), 0.0,
       Word("a", 0.0, 0.026)},
      {"before the samples", firstFrameOnly, Word("a", 1.0, 1.05), 2.0, Word("a", 1.0, 1.05)},
      {"past the samples", firstFrameOnly, Word("a", 0.0, 0.2), 0.0, Word("a", 0.0, 0.2)},
      {"no length", firstFrameOnly, Word("a", 0.05, 0.05), 0.0, Word("a", 0.05, 0.05)},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const Words out = refineEnds({c.word}, c.samples, c.windowStart, rate, 0.01);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].text, c.expected.text);
    EXPECT_DOUBLE_EQ(out[0].start, c.expected.start);
    // The refined end is computed from sample positions, so it is compared with a small tolerance.
    EXPECT_NEAR(out[0].end, c.expected.end, 1e-12);
  }
  EXPECT_TRUE(refineEnds({}, firstFrameOnly, 0, rate, 0.01).empty());
  EXPECT_EQ(refineEnds({Word("a", 0, 0.05)}, {}, 0, rate, 0.01), Words{Word("a", 0, 0.05)});
}

TEST(WordTimingTests, SpliceOverlapKeepsTheLongestRunOnce) {
  struct Case {
    const char *name;
    Words left, right;
    double boundary, overlap;
    Words expected;
  };
  const Word a1("one", 1.0, 1.4), a2("two", 2.0, 2.4), a3("three", 3.0, 3.4), a4("four", 4.0, 4.4);
  // Words match when their folds agree and their starts lie at most a second apart, and at least
  // two matches in a row make a run. Without a run, left words before the boundary and right words
  // from it on are kept: at 2.2 the right "two" of 2.05 goes and "three" stays. With starts 1.2 s
  // apart, the cut at 2.5 leaves "two" on both sides. In the last case p, q match exactly, but p,
  // q, r wins by length although its starts are 0.4 s off.
  const Case cases[] = {
      {"onto an empty list", {}, {a1, a2}, 0.0, 3.0, {a1, a2}},
      {"an empty window", {a1, a2}, {}, 3.0, 3.0, {a1, a2}},
      {"a run of two: the left copies stay, the right copies go",
       {a1, a2, a3},
       {Word("Two", 2.1, 2.5), Word("three", 3.1, 3.5), a4},
       1.5,
       3.0,
       {a1, a2, a3, a4}},
      {"a single match is not a run: cut at the boundary and mended",
       {a1, a2},
       {Word("two", 2.05, 2.5), a3},
       2.2,
       3.0,
       {a1, a2, a3}},
      {"starts more than a second apart do not match",
       {a1, a2, a3},
       {Word("two", 3.2, 3.5), Word("three", 4.2, 4.5)},
       2.5,
       3.0,
       {a1, a2, Word("two", 3.2, 3.5), Word("three", 4.2, 4.5)}},
      {"no tail in the zone: a plain cut", {a1}, {Word("one", 1.2, 1.3), a4}, 6.0, 1.0, {a1}},
      {"the longer run wins over a closer one",
       {Word("p", 3.6, 3.7), Word("q", 4.1, 4.2), Word("x", 4.2, 4.3), Word("p", 4.0, 4.1),
        Word("q", 4.5, 4.6), Word("r", 5.0, 5.1)},
       {Word("p", 3.6, 3.7), Word("q", 4.1, 4.2), Word("r", 4.6, 4.7)},
       3.5,
       3.0,
       {Word("p", 3.6, 3.7), Word("q", 4.1, 4.2), Word("x", 4.2, 4.3), Word("p", 4.0, 4.1),
        Word("q", 4.5, 4.6), Word("r", 5.0, 5.1)}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(spliceOverlap(c.left, c.right, c.boundary, c.overlap), c.expected);
  }
}

TEST(WordTimingTests, SpliceOverlapPrefersTheCloserRunOfEqualLength) {
  // Two runs of two on the left match (x, y) on the right: 0.6 s and 0.1 s apart.
  const Words left = {Word("x", 1.5, 1.6), Word("y", 1.8, 1.9), Word("x", 2.0, 2.1),
                      Word("y", 2.5, 2.6)};
  const Words right = {Word("x", 2.1, 2.2), Word("y", 2.4, 2.5), Word("z", 3.0, 3.1)};
  // The second x, y on the left is the closer run, so the left words stay up to its end and only z
  // comes from the right.
  const Words expected = {Word("x", 1.5, 1.6), Word("y", 1.8, 1.9), Word("x", 2.0, 2.1),
                          Word("y", 2.5, 2.6), Word("z", 3.0, 3.1)};
  EXPECT_EQ(spliceOverlap(left, right, 2.0, 3.0), expected);
}

TEST(WordTimingTests, RepairJoinMendsTheSeam) {
  struct Case {
    const char *name;
    Words left, right, expected;
  };
  // A lower-case word shows that the sentence goes on, so the mark before it is removed; a capital
  // or a digit leaves it. A repeated word written the same goes only if it starts before the left
  // one ends: 1.5 against 2 goes, 2.5 stays. Written differently, it goes at any time. The
  // duplicate has to be dropped before the mark is judged, as "now" and not "Stop" decides that
  // "stop." loses its full stop.
  const Case cases[] = {
      {"empty right", {Word("home.", 1, 2)}, {}, {Word("home.", 1, 2)}},
      {"a lower-case word reopens the sentence",
       {Word("home.", 1, 2)},
       {Word("and", 3, 4)},
       {Word("home", 1, 2), Word("and", 3, 4)}},
      {"a capital keeps it",
       {Word("home.", 1, 2)},
       {Word("And", 3, 4)},
       {Word("home.", 1, 2), Word("And", 3, 4)}},
      {"a digit keeps it",
       {Word("home!", 1, 2)},
       {Word("42", 3, 4)},
       {Word("home!", 1, 2), Word("42", 3, 4)}},
      {"the same word after the left ended, written the same: both stay",
       {Word("go", 1, 2)},
       {Word("go", 2.5, 3)},
       {Word("go", 1, 2), Word("go", 2.5, 3)}},
      {"heard twice: the right one goes",
       {Word("go", 1, 2)},
       {Word("go", 1.5, 3)},
       {Word("go", 1, 2)}},
      {"written differently: the right one goes whatever its time",
       {Word("go", 1, 2)},
       {Word("Go", 5, 6), Word("on", 6, 7)},
       {Word("go", 1, 2), Word("on", 6, 7)}},
      {"canonically equivalent texts count as written the same",
       {Word("caf\u00e9", 1, 2)},
       {Word("cafe\u0301", 3, 4)},
       {Word("caf\u00e9", 1, 2), Word("cafe\u0301", 3, 4)}},
      {"a dropped duplicate, then the next word reopens",
       {Word("stop.", 1, 2)},
       {Word("Stop", 1.5, 2), Word("now", 3, 4)},
       {Word("stop", 1, 2), Word("now", 3, 4)}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(repairJoin(c.left, c.right), c.expected);
  }
}

TEST(WordTimingTests, ClampMonotonicOrdersStartsAndRemovesOverlaps) {
  struct Case {
    const char *name;
    Words words, expected;
  };
  // Starts are first raised to the largest start so far, and then ends are cut to the next start.
  // So b moves from 0.8 to 1.0, and a, which ended at 1.5, shrinks to length 0. A raised start
  // also lifts an end that falls behind it, as in b at 2.0 to 2.0. Gaps such as 3.0 to 4.0 are not
  // filled.
  const Case cases[] = {
      {"empty", {}, {}},
      {"an earlier start moves up and the first end is cut",
       {Word("a", 1.0, 1.5), Word("b", 0.8, 1.2)},
       {Word("a", 1.0, 1.0), Word("b", 1.0, 1.2)}},
      {"a word wholly before the running start collapses onto it",
       {Word("a", 2.0, 3.0), Word("b", 0.5, 1.0)},
       {Word("a", 2.0, 2.0), Word("b", 2.0, 2.0)}},
      {"overlaps are cut to the next start",
       {Word("a", 0.0, 2.0), Word("b", 1.0, 3.0), Word("c", 4.0, 5.0)},
       {Word("a", 0.0, 1.0), Word("b", 1.0, 3.0), Word("c", 4.0, 5.0)}},
      {"ordered words stay",
       {Word("a", 0, 1), Word("b", 1, 2)},
       {Word("a", 0, 1), Word("b", 1, 2)}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(clampMonotonic(c.words), c.expected);
  }
}

} // namespace
} // namespace vkl::sayla
