/*
 * Checks how timed words are joined into sentences, and how the timed types treat an end that lies
 * before the start. The first test runs word lists through the splitter and compares whole
 * sentence lists, covering punctuation, blank and untimed words, the run-on limit and Unicode
 * text. The second builds ranges, words and sentences with ordered and unordered times and
 * compares the end they keep and the duration that follows. It closes with a clip, which takes its
 * values as given.
 */
#include "Transcript/Transcript.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vkl {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInfinity = std::numeric_limits<double>::infinity();

TEST(SentenceTests, SplitsTimedWordsIntoSentences) {
  struct Case {
    const char *name;
    std::vector<TimedWord> words;
    // Counted in grapheme clusters of the trimmed text. With a limit of 10, "abcde ghij" has
    // exactly 10 and stays whole, and "klm" opens the next sentence.
    std::int64_t runOnLimit;
    std::vector<Sentence> sentences;
  };
  // A sentence starts with its first timed word and ends with its last. In "late early." the last
  // word ends at 1.5, before the start at 2.0, so the end is raised to 2.0; the 3.0 of the earlier
  // word plays no part. A word with a negative or non-finite start counts as untimed, and a
  // sentence without a timed word takes no id: "Kept." gets 0.
  const Case cases[] = {
      {"two sentences",
       {{" Hello", 0.0, 0.4}, {" world.", 0.5, 0.9}, {" Next", 1.2, 1.5}},
       320,
       {{0, "Hello world.", 0.0, 0.9}, {1, "Next", 1.2, 1.5}}},
      {"lone full stop joins the next sentence",
       {{" Done.", 0.0, 0.5}, {" .", 0.6, 0.7}, {" Again.", 0.8, 1.0}},
       320,
       {{0, "Done.", 0.0, 0.5}, {1, ". Again.", 0.6, 1.0}}},
      {"leading blank word dropped with its times",
       {{"   ", 0.0, 0.3}, {" Hi!", 1.0, 1.2}},
       320,
       {{0, "Hi!", 1.0, 1.2}}},
      {"leading empty word dropped",
       {{"", 0.0, 0.1}, {" Ok?", 0.2, 0.4}},
       320,
       {{0, "Ok?", 0.2, 0.4}}},
      {"untimed words add text but no times",
       {{" So", -1.0, 0.2}, {" we", kInfinity, kInfinity}, {" go.", 0.5, 0.8}},
       320,
       {{0, "So we go.", 0.5, 0.8}}},
      {"sentence of untimed words is dropped",
       {{" Lost", -0.5, 0.1}, {" words.", kNaN, 1.0}, {" Kept.", 2.0, 2.5}},
       320,
       {{0, "Kept.", 2.0, 2.5}}},
      {"run-on limit cuts at a word boundary",
       {{" abcde", 0.0, 0.5}, {" ghij", 0.6, 1.0}, {" klm", 1.1, 1.5}},
       10,
       {{0, "abcde ghij", 0.0, 1.0}, {1, "klm", 1.1, 1.5}}},
      {"end before start becomes start",
       {{" late", 2.0, 3.0}, {" early.", 1.0, 1.5}},
       320,
       {{0, "late early.", 2.0, 2.0}}},
      {"empty word list", {}, 320, {}},
      {"whitespace inside a sentence stays",
       {{" a", 0.0, 0.1}, {"  ", 0.2, 0.3}, {" b.", 0.4, 0.5}},
       320,
       {{0, "a   b.", 0.0, 0.5}}},
      {"ellipsis, exclamation and question marks end sentences",
       {{" Well\u2026", 0.0, 0.5}, {" Yes!", 0.6, 0.9}, {" No?", 1.0, 1.3}},
       320,
       {{0, "Well\u2026", 0.0, 0.5}, {1, "Yes!", 0.6, 0.9}, {2, "No?", 1.0, 1.3}}},
      {"punctuation with a combining mark is not sentence punctuation",
       {{" A.\u0301", 0.0, 0.5}, {" B.", 0.6, 0.9}},
       320,
       {{0, "A.\u0301 B.", 0.0, 0.9}}},
      {"limit counts grapheme clusters, not bytes",
       {{" \U0001F44D\U0001F3FD\u00e9", 0.0, 0.5}, {" x", 0.6, 0.9}, {" y", 1.0, 1.1}},
       4,
       {{0, "\U0001F44D\U0001F3FD\u00e9 x", 0.0, 0.9}, {1, "y", 1.0, 1.1}}},
      {"unicode whitespace trimmed",
       {{"\u00a0\u3000Hi.\u2028", 0.0, 0.5}},
       320,
       {{0, "Hi.", 0.0, 0.5}}},
      {"invalid UTF-8 becomes U+FFFD", {{" a\xff.", 0.0, 0.5}}, 320, {{0, "a\ufffd.", 0.0, 0.5}}},
      {"last sentence taken after the last word",
       {{" no", 0.0, 0.2}, {" end", 0.3, 0.6}},
       320,
       {{0, "no end", 0.0, 0.6}}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Exact comparison works because the expected times are word times carried over, not results
    // of arithmetic.
    EXPECT_EQ(Sentence::sentences(c.words, c.runOnLimit), c.sentences);
  }
}

TEST(SentenceTests, ConstructorsRaiseEndToStart) {
  struct Case {
    const char *name;
    double start;
    double end;
    double keptEnd;
  };
  // NaN compares false with every number, so a plain `end < start` check would let it through; the
  // row expects the start in its place.
  const Case cases[] = {
      {"ordered", 1.0, 2.0, 2.0},
      {"smaller end", 2.0, 1.0, 2.0},
      {"NaN end", 2.0, kNaN, 2.0},
      {"equal", 3.0, 3.0, 3.0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TimeRange(c.start, c.end).end, c.keptEnd);
    EXPECT_EQ(TimedWord("w", c.start, c.end).end, c.keptEnd);
    EXPECT_EQ(Sentence(0, "s", c.start, c.end).end, c.keptEnd);
    // With the end raised, a reversed span lasts 0 instead of a negative time: 2.0 to 1.0 becomes
    // 2.0 to 2.0.
    EXPECT_EQ(TimeRange(c.start, c.end).duration(), c.keptEnd - c.start);
    EXPECT_EQ(TimedWord("w", c.start, c.end).duration(), c.keptEnd - c.start);
    EXPECT_EQ(Sentence(0, "s", c.start, c.end).duration(), c.keptEnd - c.start);
  }
  // A clip stores its values unchanged.
  const Clip clip{3, {2, 1}, "t", -1.0, 2.0, -4.0};
  // The ids keep the order given, 2 before 1; sorting belongs to the computing of ranges, not to
  // the constructor.
  EXPECT_EQ(clip.sentenceIDs, (std::vector<std::int64_t>{2, 1}));
  EXPECT_EQ(clip.estimatedDurationSec, -4.0);
}

} // namespace
} // namespace vkl
