/*
 * Covers captions for a clip cut out of a longer recording. ClipCaptions::shift moves words from
 * the recording's timeline onto that of the kept ranges, and ClipCaptions::words makes up word
 * times from sentences. ClipCaptions::social groups timed words into cues under the limits of a
 * Pacing and settles them. The settling rules have their own table, which explains the times that
 * the paced cues end up with.
 */
#include "VelkorClipping/ClipCaptions.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace vkl {
namespace {

// Sums such as 0.3 + 0.5 are not exact in binary, hence the tolerance on times while texts must
// match fully. A wrong size leaves just this helper, so the indexing below stays in range and the
// caller's next row still runs.
void expectCues(const std::vector<Caption> &cues, const std::vector<Caption> &expected) {
  ASSERT_EQ(cues.size(), expected.size());
  for (size_t i = 0; i < cues.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_NEAR(cues[i].start, expected[i].start, 1e-9);
    EXPECT_NEAR(cues[i].end, expected[i].end, 1e-9);
    EXPECT_EQ(cues[i].text, expected[i].text);
  }
}

// Texts are compared with their leading space, since that space is what separates the words once
// they are put together.
void expectWords(const std::vector<TimedWord> &words, const std::vector<TimedWord> &expected) {
  ASSERT_EQ(words.size(), expected.size());
  for (size_t i = 0; i < words.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(words[i].text, expected[i].text);
    EXPECT_NEAR(words[i].start, expected[i].start, 1e-9);
    EXPECT_NEAR(words[i].end, expected[i].end, 1e-9);
  }
}

// A cue is held for 0.5 s after its words and lasts at least 0.8 s: one ending at 0.1 is held to
// 0.6, then raised to 0.8. The next cue's start outranks both, so an overlapped cue may be left
// with 0.5 s. Should the next one start no later than the cue itself, 0.01 s remains and the next
// is moved to 1.01.
TEST(ClipCaptionsTests, SettlesClipCues) {
  struct Case {
    const char *name;
    std::vector<Caption> cues;
    std::vector<Caption> settled;
  };
  const Case cases[] = {
      {"a 0.3 s cue is held half a second", {{0, 0.3, "a"}}, {{0, 0.8, "a"}}},
      {"a 0.1 s cue is held, then raised to 0.8 s", {{0, 0.1, "a"}}, {{0, 0.8, "a"}}},
      {"a cue is held exactly to a next one 0.2 s later",
       {{0, 1, "a"}, {1.2, 2, "b"}},
       {{0, 1.2, "a"}, {1.2, 2.5, "b"}}},
      {"no cue starts before 0", {{-1, 2, "a"}}, {{0, 2.5, "a"}}},
      {"an overlap is cut at the next start",
       {{0, 1, "a"}, {0.5, 2, "b"}},
       {{0, 0.5, "a"}, {0.5, 2.5, "b"}}},
      {"a next cue before the start leaves 0.01 s",
       {{1, 1.2, "a"}, {1, 2, "b"}},
       {{1, 1.01, "a"}, {1.01, 2.5, "b"}}},
      {"none", {}, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    expectCues(ClipCaptions::settle(c.cues), c.settled);
  }
}

// At the default step a word lasts 0.24 s and the gap after it 0.06 s, too short to part a cue
// under the pacings used here.
std::vector<TimedWord> quick(const std::vector<std::string> &texts, double step = 0.3) {
  std::vector<TimedWord> words;
  for (size_t i = 0; i < texts.size(); ++i)
    words.emplace_back((i ? " " : "") + texts[i], i * step, i * step + step * 0.8);
  return words;
}

// Leaves the times out, so the pacing rows check which words share a cue and where its line
// breaks.
std::vector<std::string> textsOf(const std::vector<Caption> &cues) {
  std::vector<std::string> texts;
  for (const Caption &cue : cues)
    texts.push_back(cue.text);
  return texts;
}

TEST(ClipCaptionsTests, PacesWordsIntoCues) {
  // In order: lines per cue, characters per line, words per cue if limited, seconds per cue, and
  // the longest pause inside a cue.
  const Pacing landscape{2, 42, std::nullopt, 5.0, 0.7};
  const Pacing vertical{1, 20, 5, 1.5, 0.4};
  struct Case {
    const char *name;
    std::vector<TimedWord> words;
    Pacing pacing;
    std::vector<std::string> texts;
  };
  std::vector<TimedWord> paused = quick({"Before", "the", "pause", "after", "it"});
  // The gap after "pause" grows from 0.06 to 0.81 s, which parts the cue under a limit of 0.7 but
  // not under 0.9.
  for (size_t i = 3; i < paused.size(); ++i) {
    paused[i].start += 0.75;
    paused[i].end += 0.75;
  }
  // Four letters, seven code points.
  const std::string shalom = "\u05E9\u05C1\u05B8\u05DC\u05D5\u05B9\u05DD";
  // Rows are built to meet one limit at a time. "Quickly spoken words" is exactly 20 characters
  // and stays whole, and four pointed Hebrew words make 4 × 4 + 3 = 19. Under a limit of 1 s,
  // three words end at 0.84 and a fourth would end at 1.14, so it opens the next cue. A word of 21
  // characters exceeds its line but is still shown, alone.
  const Case cases[] = {
      {"a question mark closes a cue",
       quick({"Ready?", "Yes", "we", "are."}),
       landscape,
       {"Ready?", "Yes we are."}},
      {"an exclamation closes a cue", quick({"Go!", "Now"}), landscape, {"Go!", "Now"}},
      {"an Arabic sentence's full stop closes its cue",
       quick({"\u0645\u0631\u062D\u0628\u0627", "\u0628\u0627\u0644\u0639\u0627\u0644\u0645.",
              "\u0643\u064A\u0641"}),
       landscape,
       {"\u0645\u0631\u062D\u0628\u0627 \u0628\u0627\u0644\u0639\u0627\u0644\u0645.",
        "\u0643\u064A\u0641"}},
      {"a pause longer than allowed parts", paused, landscape, {"Before the pause", "after it"}},
      {"a pause within the limit joins",
       paused,
       {2, 42, std::nullopt, 5.0, 0.9},
       {"Before the pause after it"}},
      {"the duration limit parts",
       quick({"one", "two", "three", "four", "five", "six"}),
       {2, 42, std::nullopt, 1.0, 0.7},
       {"one two three", "four five six"}},
      {"five words at most on a vertical picture",
       quick({"a", "b", "c", "d", "e", "f", "g"}, 0.1),
       vertical,
       {"a b c d e", "f g"}},
      {"a word limit of 3",
       quick({"a", "b", "c", "d", "e", "f", "g"}, 0.1),
       {2, 42, 3, 5.0, 0.7},
       {"a b c", "d e f", "g"}},
      {"one line of 20 characters",
       quick({"Quickly", "spoken", "words", "here"}, 0.1),
       vertical,
       {"Quickly spoken words", "here"}},
      {"two lines of 20 characters",
       quick({"Quickly", "spoken", "words", "here"}, 0.1),
       {2, 20, 5, 1.5, 0.4},
       {"Quickly spoken\nwords here"}},
      {"pointed Hebrew counts its letters",
       quick({shalom, shalom, shalom, shalom}, 0.1),
       vertical,
       {shalom + " " + shalom + " " + shalom + " " + shalom}},
      {"a third line's worth parts",
       quick({"aaaa", "bbbb", "cccc", "dddd", "eeee"}, 0.1),
       {2, 9, std::nullopt, 5.0, 0.7},
       {"aaaa bbbb\ncccc dddd", "eeee"}},
      {"a single word longer than a line stands alone",
       quick({"Incomprehensibilities", "yes"}, 0.1),
       vertical,
       {"Incomprehensibilities", "yes"}},
      {"padded texts are trimmed",
       {{" Hi\u00A0", 0, 0.2}, {"  there. ", 0.3, 0.5}},
       landscape,
       {"Hi there."}},
      {"no words", {}, landscape, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(textsOf(ClipCaptions::social(c.words, c.pacing)), c.texts);
  }
}

// Left to itself, the first cue would last until 0.8 s; the second one starting at 0.3 cuts it
// short.
TEST(ClipCaptionsTests, PacedCuesSpanTheirWordsThenSettle) {
  // "Ready?" 0–0.24 s closes its cue; the rest runs 0.3–0.84 s and is held half a second.
  expectCues(ClipCaptions::social(quick({"Ready?", "Yes", "we"}), {2, 42, std::nullopt, 5, 0.7}),
             {{0, 0.3, "Ready?"}, {0.3, 1.34, "Yes we"}});
}

// A word belongs to a range if its middle does, with the start included and the end not, so ranges
// that touch do not both claim a word centred on their border. What sticks out is cut off, and the
// lengths of the earlier ranges are added: 20.2 in the second range becomes 0.2 + 2 = 2.2. Ranges
// count in the order given, even when that runs against the recording.
TEST(ClipCaptionsTests, ShiftsWordsOntoTheClipTimeline) {
  struct Case {
    const char *name;
    std::vector<TimedWord> words;
    std::vector<TimeRange> ranges;
    std::vector<TimedWord> shifted;
  };
  const Case cases[] = {
      {"two kept ranges",
       {{"a", 11.5, 11.9}, {" b", 12.5, 13}, {" c", 20.2, 20.6}},
       {{10, 12}, {20, 21}},
       {{"a", 1.5, 1.9}, {" c", 2.2, 2.6}}},
      {"a word is cut to its range",
       {{"a", 11.6, 12.2}, {" b", 19.9, 20.3}},
       {{10, 12}, {20, 21}},
       {{"a", 1.6, 2.0}, {" b", 2.0, 2.3}}},
      {"a middle on the range end is outside", {{"a", 11.8, 12.2}}, {{10, 12}}, {}},
      {"a middle on the range start is inside", {{"a", 9.8, 10.2}}, {{10, 12}}, {{"a", 0, 0.2}}},
      {"a word in two ranges is used twice",
       {{"a", 1.2, 1.4}},
       {{0, 2}, {1, 3}},
       {{"a", 1.2, 1.4}, {"a", 2.2, 2.4}}},
      {"ordered by range, then by word",
       {{"a", 0.5, 0.6}, {" b", 5.5, 5.6}},
       {{5, 6}, {0, 1}},
       {{" b", 0.5, 0.6}, {"a", 1.5, 1.6}}},
      {"no ranges", {{"a", 1, 2}}, {}, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    expectWords(ClipCaptions::shift(c.words, c.ranges), c.shifted);
  }
}

// A sentence's time is divided equally among its tokens, whatever their length: three words from 4
// to 7 s get a second each. No-break spaces and tabs separate tokens too. The leading space
// depends on the whole output, not the sentence, so Hello gets none when the sentence before it
// yields no words. With no length to share, all words sit at the same instant.
TEST(ClipCaptionsTests, SpreadsSentenceWordsEvenly) {
  struct Case {
    const char *name;
    std::vector<Sentence> sentences;
    std::vector<TimedWord> words;
  };
  const Case cases[] = {
      {"three words over three seconds",
       {{0, "one two three", 4, 7}},
       {{"one", 4, 5}, {" two", 5, 6}, {" three", 6, 7}}},
      {"every word after the very first gets a space",
       {{0, "Hi.", 0, 1}, {1, "Bye\u00A0\tnow", 2, 3}},
       {{"Hi.", 0, 1}, {" Bye", 2, 2.5}, {" now", 2.5, 3}}},
      {"a sentence without tokens gives nothing",
       {{0, " \n ", 0, 1}, {1, "Hello", 1, 2}},
       {{"Hello", 1, 2}}},
      {"a sentence of no length", {{0, "a b", 3, 3}}, {{"a", 3, 3}, {" b", 3, 3}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    expectWords(ClipCaptions::words(c.sentences), c.words);
  }
}

} // namespace
} // namespace vkl
