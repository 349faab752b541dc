/*
 * Follows transcript words on their way to timed caption cues. Characters are counted first, since
 * line lengths depend on them; then come joining and laying out words, deciding whether a group
 * fits one cue, splitting a group that does not, and settling the times of neighbouring cues. The
 * tests of Captions::captions run that whole path, from words and sentences to settled cues. The
 * final one rebuilds the expected cues from split, layout and settle, so it relies on the earlier
 * tests to hold those steps in place.
 */
#include "VelkorClipping/Captions.hpp"

#include "VelkorCLI/Terminal/TextLayout.hpp"
#include "VelkorClipping/Internal/TextUnits.hpp"

#include "JSON/JSON.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

namespace vkl {
namespace {

// Gives each word four fifths of a step, leaving a small gap before the next: with the default
// step the second word runs from 0.5 to 0.9 s. Words after the first carry a leading space, as the
// transcripts in the other tests do.
std::vector<TimedWord> spoken(const std::vector<std::string> &texts, double step = 0.5) {
  std::vector<TimedWord> words;
  for (size_t i = 0; i < texts.size(); ++i)
    words.emplace_back((i ? " " : "") + texts[i], i * step, i * step + step * 0.8);
  return words;
}

// A character here is what a reader sees as one, so neither bytes nor code points will do: the
// family emoji is five code points but counts 1. Bytes that are not valid UTF-8 count one each,
// which gives 3 for the row with a and two stray bytes.
TEST(CaptionsTests, CountsUserPerceivedCharacters) {
  struct Case {
    const char *name;
    std::string text;
    size_t characters;
  };
  const Case cases[] = {
      {"ASCII", "Hello, world", 12},
      {"CR LF is one", "a\r\nb", 3},
      {"emoji with skin tone", "\U0001F44D\U0001F3FD", 1},
      {"family of joined emoji", "\U0001F468\u200D\U0001F469\u200D\U0001F467", 1},
      {"two flags", "\U0001F1EB\U0001F1F7\U0001F1E9\U0001F1EA", 2},
      {"combining accent", "e\u0301te\u0301", 3},
      {"Hebrew with vowel points", "\u05E9\u05C1\u05B8\u05DC\u05D5\u05B9\u05DD", 4},
      {"Arabic letters that join", "\u0645\u0631\u062D\u0628\u0627", 5},
      {"keycap sequence", "1\uFE0F\u20E3", 1},
      {"CJK", "\u65E5\u672C\u8A9E\u3067\u3059", 5},
      {"Hangul jamo", "\u1100\u1161\u11A8", 1},
      {"invalid bytes", "a\xFF\xFE", 3},
      {"empty", "", 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(clipping::characterCount(c.text), c.characters);
    // The count and the list of characters come from two functions, and text would be measured
    // differently in different places if they ever disagreed.
    EXPECT_EQ(clipping::characterCount(c.text), characters(c.text).size());
  }
  // The thumb and its skin tone come back together, eight bytes in all; taking the last code point
  // would return the tone alone.
  EXPECT_EQ(clipping::lastCharacter("ok\U0001F44D\U0001F3FD"), "\U0001F44D\U0001F3FD");
  EXPECT_TRUE(clipping::endsWithOneOf("\u00E9t\u00E9,", ",;:"));
  // The comma carries an accent: its character is no comma.
  EXPECT_FALSE(clipping::endsWithOneOf("a,\u0301", ",;:"));
}

// The keys come out in alphabetical order, not in the order of the fields, because nlohmann's
// default object is sorted. The raw literal holds a backslash and an n, the JSON escape for the
// line break, and the whole number 2 is written without a fraction.
TEST(CaptionsTests, EncodesACueAsStartEndAndText) {
  EXPECT_EQ(writeJSON(nlohmann::json(Caption{1.5, 2, "Two\nlines"})),
            R"({"end":2,"start":1.5,"text":"Two\nlines"})");
}

// Trimming has to know Unicode spaces, not just ASCII ones: the no-break space after Hello and the
// ideographic space before world both go.
TEST(CaptionsTests, JoinsTrimmedWordTexts) {
  const std::vector<TimedWord> words = {
      {" Hello\u00A0", 0, 1}, {" \t", 1, 2}, {"\u3000world ", 2, 3}};
  // A word that trims to nothing still counts, leaving two spaces.
  EXPECT_EQ(Captions::join(words), "Hello  world");
  EXPECT_EQ(Captions::join({}), "");
}

// A text within the limit stays on one line. Otherwise the break with the lowest cost wins, where
// the cost is the difference between the two line lengths, less 8 after a clause end. Without the
// comma, the breaks after "Well", "I", "think" and "so" cost 10, 6, 6 and 12, and the earlier of
// the two sixes is taken. When no break keeps both lines within the limit, the words stay on one
// overlong line and nothing is dropped.
TEST(CaptionsTests, LaysOutOneOrTwoBalancedLines) {
  struct Case {
    const char *name;
    std::vector<std::string> words;
    int lineLength;
    std::string layout;
  };
  // Three characters made of six code points. With a space and "ok" that is 6 characters, one more
  // than the limit of 5 in its row, so a break is due.
  const std::string thumbs = "\U0001F44D\U0001F3FD\U0001F44D\U0001F3FD\U0001F44D\U0001F3FD";
  const std::string accents = "e\u0301e\u0301e\u0301e\u0301";
  // Four letters, seven code points: right-to-left text is measured in logical order too.
  const std::string shalom = "\u05E9\u05C1\u05B8\u05DC\u05D5\u05B9\u05DD";
  const Case cases[] = {
      // Costs: after "Well," |5 − 14| − 8 = 1, after "I" 5, after "think" 7, after "so" too long.
      {"clause end wins", {"Well,", "I", "think", "so", "too"}, 15, "Well,\nI think so too"},
      {"without the comma balance wins",
       {"Well", "I", "think", "so", "too"},
       15,
       "Well I\nthink so too"},
      {"short enough for one line", {"Hi", "there"}, 42, "Hi there"},
      {"exactly the limit", {"abcd", "efgh"}, 9, "abcd efgh"},
      {"one overlong word", {"Supercalifragilistic"}, 5, "Supercalifragilistic"},
      {"no break fits", {"aaaaaa", "bbbbbb"}, 5, "aaaaaa bbbbbb"},
      {"equal costs take the earlier break", {"aa", "b", "cc"}, 5, "aa\nb cc"},
      {"never more than two lines", {"aaaa", "bbbb", "cccc", "dddd"}, 9, "aaaa bbbb\ncccc dddd"},
      {"emoji count as characters", {thumbs, "ok"}, 5, thumbs + "\nok"},
      {"combining marks join their letter", {accents, "ab"}, 6, accents + "\nab"},
      {"vowel points join their Hebrew letter", {shalom, shalom}, 9, shalom + " " + shalom},
      {"CJK characters",
       {"\u65E5\u672C\u8A9E\u3067\u3059", "\u4ECA\u65E5\u306F"},
       8,
       "\u65E5\u672C\u8A9E\u3067\u3059\n\u4ECA\u65E5\u306F"},
      // The mark joins the space before it, so the join holds 3 characters, not 4.
      {"a word opening with a mark", {"a", "\u0301b"}, 3, "a \u0301b"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Captions::layout(spoken(c.words), c.lineLength), c.layout);
  }
}

// Both limits are inclusive: 7 seconds fit and 7.01 do not. Two forty-letter words need 81
// characters and break into 40 and 40, but with a third word one of the two lines would hold 81. A
// single word can fail too, which split has to accept, since it cannot cut a word.
TEST(CaptionsTests, FitsSevenSecondsAndTwoLinesOf42) {
  const std::string forty = std::string(40, 'x');
  struct Case {
    const char *name;
    std::vector<TimedWord> group;
    bool fits;
  };
  const Case cases[] = {
      {"empty", {}, true},
      {"one short line", {{"Hello", 0, 1}, {" there", 1, 2}}, true},
      {"two lines", {{forty, 0, 1}, {" " + forty, 1, 2}}, true},
      {"three lines' worth", {{forty, 0, 1}, {" " + forty, 1, 2}, {" " + forty, 2, 3}}, false},
      {"exactly 7 seconds", {{"Hello", 0, 1}, {" there", 6, 7}}, true},
      {"over 7 seconds", {{"Hello", 0, 1}, {" there", 6, 7.01}}, false},
      {"one word over 7 seconds", {{"Hello", 0, 7.5}}, false},
      {"one long word", {{std::string(50, 'x'), 0, 1}}, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Captions::fits(c.group), c.fits);
  }
}

// The spans are views into the words handed to split, so those words must outlive the groups; here
// they belong to the case table.
std::vector<size_t> groupSizes(const std::vector<std::span<const TimedWord>> &groups) {
  std::vector<size_t> sizes;
  for (const auto &group : groups)
    sizes.push_back(group.size());
  return sizes;
}

// Each row but the one that fits needs a cut or has a single word that cannot be cut. The even
// words show the pull of a pause or a comma: alone they part 5 and 5, while either one after the
// third word moves the cut to 3 and 7, whose longer part still lasts only 6.2 s.
TEST(CaptionsTests, SplitsAtBalanceAPauseOrAClauseEnd) {
  // Ten words of 0.8 s every 0.9 s: 8.9 s in all.
  const auto even = [](double pauseAfterThird, const char *third) {
    std::vector<TimedWord> words;
    for (int i = 0; i < 10; ++i) {
      // The shift starts with the fourth word, so the gap before it grows from 0.1 to 1.1 s and
      // the other gaps stay as they are.
      const double start = i * 0.9 + (i >= 3 ? pauseAfterThird : 0);
      words.emplace_back(i == 2 ? third : " word", start, start + 0.8);
    }
    return words;
  };
  struct Case {
    const char *name;
    std::vector<TimedWord> words;
    std::vector<size_t> sizes;
  };
  std::vector<TimedWord> twoLongWords = {{"Hello", 0, 5}, {" there", 5, 10}};
  std::vector<TimedWord> oneWord = {{"Hello", 0, 9}};
  // Forty quick words, 279 characters in 4 s: halves and quarters are cut again.
  std::vector<TimedWord> chatter;
  // Seven characters a word make 279 for forty once the first space is trimmed, 139 for twenty and
  // 69 for ten. Ten words fit as two lines of 34, so cutting ends there.
  for (int i = 0; i < 40; ++i)
    chatter.emplace_back(" chatty", i * 0.1, i * 0.1 + 0.08);
  const Case cases[] = {
      {"a 9 s sentence is cut near its middle", even(0, " word"), {5, 5}},
      {"a long pause moves the cut", even(1.0, " word"), {3, 7}},
      {"a clause end draws the cut", even(0, " word,"), {3, 7}},
      {"a group that fits stays whole", spoken({"Hello", "there"}), {2}},
      {"two words over 7 s part", twoLongWords, {1, 1}},
      {"one word stays however long", oneWord, {1}},
      {"too many characters are cut again", chatter, {10, 10, 10, 10}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(groupSizes(Captions::split(c.words)), c.sizes);
  }
}

// A cue is lengthened to a second where there is room, and a gap of 0.2 s is closed while one of
// 0.5 s stays. Cues are not sorted: the one stated to start at 3 after a cue at 5 is pushed to
// 5.5, and both last half a second. A cue beyond the end of the recording stays in the list with
// no length, so the number of cues does not change.
TEST(CaptionsTests, SettlesTranscriptCues) {
  struct Case {
    const char *name;
    std::vector<Caption> cues;
    std::vector<Caption> settled;
    // Rows that leave this out have no limit, which is why an endless cue can stay endless there
    // but stops at 60 in the row that gives 60.
    double until = std::numeric_limits<double>::infinity(); // where the recording ends
  };
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {"a short gap is closed", {{0, 2, "a"}, {2.2, 4, "b"}}, {{0, 2.2, "a"}, {2.2, 4, "b"}}},
      {"a short cue lasts a second", {{0, 0.3, "a"}, {3.3, 5, "b"}}, {{0, 1, "a"}, {3.3, 5, "b"}}},
      {"an overlap is cut", {{0, 3, "a"}, {2, 4, "b"}}, {{0, 2, "a"}, {2, 4, "b"}}},
      {"a gap of half a second stays", {{0, 2, "a"}, {2.5, 4, "b"}}, {{0, 2, "a"}, {2.5, 4, "b"}}},
      {"cues out of order", {{5, 5, "a"}, {3, 4, "b"}}, {{5, 5.5, "a"}, {5.5, 6, "b"}}},
      {"the last cue runs on", {{7, 7.5, "a"}}, {{7, 8, "a"}}},
      {"the last cue runs on to the recording's end", {{7, 7.5, "a"}}, {{7, 7.8, "a"}}, 7.8},
      {"a cue held to the next stops at the end",
       {{0, 2, "a"}, {2.2, 2.4, "b"}},
       {{0, 2.2, "a"}, {2.2, 2.3, "b"}},
       2.3},
      {"a cue after the end is left at the end",
       {{0, 4.5, "a"}, {4.2, 4.4, "b"}},
       {{0, 4, "a"}, {4, 4, "b"}},
       4},
      {"an endless cue", {{0, inf, "a"}}, {{0, inf, "a"}}},
      {"an endless cue in a recording", {{0, inf, "a"}}, {{0, 60, "a"}}, 60},
      {"none", {}, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Captions::settle(c.cues, c.until), c.settled);
  }
}

// A cue takes its times from the words found, not from the sentence. Without words the sentence
// supplies its own times and its text unbroken, even past 42 characters. The slack of a
// millisecond admits a word ending at 2.0005 to a sentence ending at 2, but not one ending at
// 2.002. A NaN time fails every comparison, so such a word is inside no sentence and such a
// sentence holds no words.
TEST(CaptionsTests, CaptionsEachSentenceFromTheWordsInsideIt) {
  struct Case {
    const char *name;
    std::vector<TimedWord> words;
    std::vector<Sentence> sentences;
    std::vector<Caption> cues;
  };
  const std::string longText =
      "A sentence without any word times that runs well past forty-two characters.";
  std::vector<TimedWord> backwards = {{"Now", 1, 1.5}, {" then", 0, 0}};
  // The cue built from these words ends at 1.8, the end of its last word, and is then lengthened
  // to 2 to last a full second.
  backwards[1].start = 2; // made without the constructor: ends before it starts
  backwards[1].end = 1.8;
  const double nan = std::nan("");
  const Case cases[] = {
      {"one sentence",
       {{"Hello", 0, 0.5}, {" there.", 0.6, 1.2}},
       {{0, "Hello there.", 0, 1.2}},
       {{0, 1.2, "Hello there."}}},
      {"a sentence without words keeps its own text",
       {{"Late", 10, 11}},
       {{0, longText, 0, 3}, {1, "Late", 10, 11}},
       {{0, 3, longText}, {10, 11, "Late"}}},
      {"a word inside two sentences serves both",
       {{"Shared", 1, 2}},
       {{0, "One", 0, 2}, {1, "Two", 1, 3}},
       {{1, 1.5, "Shared"}, {1.5, 2, "Shared"}}},
      {"a word inside no sentence is dropped",
       {{"In", 0, 1}, {" out", 1.5, 2.5}, {" in", 3, 4}},
       {{0, "In", 0, 1}, {1, "in", 3, 4}},
       {{0, 1, "In"}, {3, 4, "in"}}},
      {"one millisecond of slack",
       {{"Edge", 0.9995, 2.0005}, {" past", 1.5, 2.002}},
       {{0, "Edge", 1, 2}},
       {{0.9995, 2.0005, "Edge"}}},
      {"word order, not start order",
       {{"second", 2, 3}, {" first", 1, 2}},
       {{0, "x", 0, 5}},
       {{2, 3, "second first"}}},
      {"a word that ends before it starts", backwards, {{0, "x", 0, 5}}, {{1, 2, "Now then"}}},
      {"times that are no number",
       {{"a", nan, 1}, {" b", 0.5, 1}},
       {{0, "x", 0, 5}, {1, "y", nan, 5}},
       {{0.5, 1.5, "b"}, {nan, 5, "y"}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const auto cues = Captions::captions(c.words, c.sentences);
    // Must stop the test on a mismatch, because the loop indexes both lists by the same i.
    ASSERT_EQ(cues.size(), c.cues.size());
    for (size_t i = 0; i < cues.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(cues[i].text, c.cues[i].text);
      // NaN is not equal even to itself, so an equality check on the start could not pass.
      if (std::isnan(c.cues[i].start)) {
        EXPECT_TRUE(std::isnan(cues[i].start));
        continue;
      }
      EXPECT_DOUBLE_EQ(cues[i].start, c.cues[i].start);
      EXPECT_DOUBLE_EQ(cues[i].end, c.cues[i].end);
    }
  }
}

// The rule as stated, each word tested against each sentence, on a shuffled, overlapping
// transcript: the indexed search must find exactly the same words.
TEST(CaptionsTests, FindsTheSameWordsAsTestingEveryWordAgainstEverySentence) {
  // A fixed seed repeats the same transcript on each run. The distribution and the shuffle may
  // differ between standard libraries, which does no harm, as the expected cues are computed from
  // whatever words come out.
  std::mt19937 random(7);
  std::uniform_real_distribution<double> uniform(0, 1);
  std::vector<TimedWord> words;
  double t = 0;
  for (int i = 0; i < 600; ++i) {
    // Starts wander from 0.1 s before t to 0.2 s after it while t moves by 0.25, so neighbours can
    // already be slightly out of order. With lengths of up to 0.6 s they also overlap.
    const double start = t + uniform(random) * 0.3 - 0.1;
    words.emplace_back(" w" + std::to_string(i) + (i % 11 == 0 ? "," : ""), start,
                       start + uniform(random) * 0.6);
    t += 0.25;
  }
  // Forty words lose their time order altogether, which a search relying on sorted starts would
  // get wrong.
  std::shuffle(words.begin() + 100, words.begin() + 140, random);
  words[200].start = words[200].end + 0.05; // ends before it starts
  std::vector<Sentence> sentences;
  for (int i = 0; i < 60; ++i) {
    // Six hundred words at 0.25 s cover about 150 s, so sentences begin anywhere in the
    // transcript, in no order and often overlapping.
    const double start = uniform(random) * 150;
    sentences.emplace_back(i, "s" + std::to_string(i), start, start + uniform(random) * 12);
  }
  // Both bounds equal word times exactly, so an index that treats an equal time as outside would
  // lose a word.
  sentences.emplace_back(60, "at a word's very edge", words[300].start, words[310].end);
  std::vector<Caption> expected;
  for (const Sentence &sentence : sentences) {
    std::vector<TimedWord> inside;
    for (const TimedWord &word : words)
      if (word.start >= sentence.start - 0.001 && word.end <= sentence.end + 0.001)
        inside.push_back(word);
    if (inside.empty()) {
      expected.push_back({sentence.start, sentence.end, sentence.text});
      continue;
    }
    // The groups point into inside, which therefore has to stay unchanged until the loop is done.
    for (const auto group : Captions::split(inside))
      expected.push_back({group.front().start, group.back().end, Captions::layout(group, 42)});
  }
  // Settling comes once, after all sentences, because a cue's end depends on the start of the
  // next, which may belong to another sentence.
  EXPECT_EQ(Captions::captions(words, sentences), Captions::settle(expected));
}

} // namespace
} // namespace vkl
