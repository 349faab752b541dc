/*
 * Pins the behaviour of Speakers and SpeakerFile with literal inputs: turns of start, end and
 * speaker are joined, summed up and matched to timed words, and the resulting lines are written as
 * plain text, SRT, WebVTT and RTTM. Speaker indexes count from 0 in the data, while the fallback
 * names count from 1. Several tests run a table of cases, where SCOPED_TRACE names the case that
 * failed. Times are compared as exact doubles, so the expected values pin the rounding too.
 */
#include "VelkorClipping/Speakers.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vkl {
namespace {

using Names = std::vector<std::string>;

TEST(SpeakersTests, DisplayNamesFallBackToNumbersFromOne) {
  const Names names{"Host", "Guest"};
  EXPECT_EQ(Speakers::name(0, names), "Host");
  EXPECT_EQ(Speakers::name(1, names), "Guest");
  EXPECT_EQ(Speakers::name(2, names), "Speaker 3");
  // With no names given even index 0 takes the fallback, whose number is the index plus one.
  EXPECT_EQ(Speakers::name(0, {}), "Speaker 1");
}

TEST(SpeakersTests, NamesListDropsBlankEntries) {
  struct Case {
    const char *name;
    std::optional<std::string> option;
    Names expected;
  };
  // The position in the cleaned list is the speaker index, so in " Host , , \t,Guest " the name
  // Guest lands at index 1 and not at 3.
  const Case cases[] = {
      {"no option", std::nullopt, {}},
      {"blank entries hold no place", " Host , , \t,Guest ", {"Host", "Guest"}},
      {"empty text", "", {}},
      {"inner spaces kept", "Anna Lee,Ben", {"Anna Lee", "Ben"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Speakers::names(c.option), c.expected);
  }
}

TEST(SpeakersTests, JoinMergesOneSpeakersTurnsWithinTheGap) {
  struct Case {
    const char *name;
    std::vector<SpeakerTurn> turns;
    double gap;
    std::vector<SpeakerTurn> expected;
  };
  // In the first two cases the pause is 2.5 - 2 = 0.5 s, inside a gap of 1 but beyond 0.4. The
  // same pause doesn't merge once speaker 1 talks at 2.1, and that case also shows the result
  // ordered by start although the input isn't. Only a merged turn is rounded: 0.0004 becomes 0 and
  // 1.99951 becomes 2, while a turn left alone keeps its digits.
  const Case cases[] = {
      {"gap 1 merges", {{0, 2, 0}, {2.5, 4, 0}}, 1, {{0, 4, 0}}},
      {"gap 0.4 keeps apart", {{0, 2, 0}, {2.5, 4, 0}}, 0.4, {{0, 2, 0}, {2.5, 4, 0}}},
      {"another speaker in between",
       {{0, 2, 0}, {2.5, 4, 0}, {2.1, 2.3, 1}},
       1,
       {{0, 2, 0}, {2.1, 2.3, 1}, {2.5, 4, 0}}},
      {"merged times rounded", {{0.0004, 1, 0}, {1.2, 1.99951, 0}}, 1, {{0, 2, 0}}},
      {"unmerged times kept", {{0.0004, 1.99951, 0}}, 1, {{0.0004, 1.99951, 0}}},
      {"overlap merges at gap 0, keeping the larger end", {{0, 3, 0}, {1, 2, 0}}, 0, {{0, 3, 0}}},
      {"ties by the lower speaker", {{1, 2, 1}, {1, 2, 0}}, 1, {{1, 2, 0}, {1, 2, 1}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Speakers::join(c.turns, c.gap), c.expected);
  }
}

TEST(SpeakersTests, SummarySortsBySecondsThenIndex) {
  const std::vector<SpeakerTurn> turns{{0, 2, 1}, {2, 4, 0}, {5, 6, 2}, {6.5, 7, 2}};
  const std::vector<SpeakerTurn> joined = Speakers::join(turns, 1);
  const std::vector<SpeakerSummary> summary = Speakers::summary(turns, joined, 8, {"Host"});
  // Seconds come from the unjoined turns and the turn count from the joined ones: speaker 2 has 1
  // + 0.5 = 1.5 s, not the 2 s of the joined span 5 to 7, in one turn. The share is 1.5 / 8 =
  // 0.1875, rounded to 0.188. Speakers 0 and 1 tie at 2 s, so the lower index leads although
  // speaker 1 talks first.
  const std::vector<SpeakerSummary> expected{
      {0, "Host", 2, 0.25, 1}, {1, "Speaker 2", 2, 0.25, 1}, {2, "Speaker 3", 1.5, 0.188, 1}};
  EXPECT_EQ(summary, expected);

  // A total length of 0 must give a share of 0, not the infinity of a division by zero.
  const std::vector<SpeakerSummary> zero = Speakers::summary(turns, joined, 0, {});
  for (const SpeakerSummary &entry : zero)
    EXPECT_EQ(entry.share, 0);
  EXPECT_TRUE(Speakers::summary({}, {}, 10, {}).empty());
}

TEST(SpeakersTests, SummaryCountsJoinedTurnsAndRoundsSeconds) {
  // The pause of 0.496 s is merged and the one before 10 is not, which leaves two turns. The sum
  // 3.004 is shown as 3.0, but the share is taken before that rounding: 3.004 / 3 gives 1.001,
  // where 3.0 / 3 would give 1. The share isn't capped at 1.
  const std::vector<SpeakerTurn> turns{{0, 1.004, 0}, {1.5, 2.5, 0}, {10, 11, 0}};
  const std::vector<SpeakerSummary> summary =
      Speakers::summary(turns, Speakers::join(turns, 1), 3, {});
  ASSERT_EQ(summary.size(), 1u);
  EXPECT_EQ(summary[0].seconds, 3.0);
  EXPECT_EQ(summary[0].turns, 2);
  EXPECT_EQ(summary[0].share, 1.001);
}

TEST(SpeakersTests, SpeakerOfASpan) {
  struct Case {
    const char *name;
    double start, end;
    std::vector<SpeakerTurn> turns;
    std::optional<std::int64_t> expected;
  };
  // A span that overlaps no turn takes a near one: 2.8 - 2 = 0.8 s is near enough, 3.2 - 2 = 1.2 s
  // is not. The two tie rules differ. Equal overlaps of 0.5 s go to the lower index even when it
  // is listed second, while turns equally near, 0.5 s on either side of 5 to 6, go to the one
  // listed first, here speaker 1.
  const Case cases[] = {
      {"0.8 s after a turn", 2.8, 3.0, {{0, 2, 1}}, 1},
      {"1.2 s after a turn", 3.2, 3.5, {{0, 2, 1}}, std::nullopt},
      {"equal overlaps go to the lower index", 1.5, 2.5, {{2, 4, 1}, {0, 2, 0}}, 0},
      {"the larger overlap wins", 1.5, 3, {{0, 2, 0}, {2, 4, 1}}, 1},
      {"the first of equally near turns", 5, 6, {{0, 4.5, 1}, {6.5, 7, 0}}, 1},
      {"no turns", 0, 1, {}, std::nullopt},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Speakers::speaker(c.start, c.end, c.turns), c.expected);
  }
}

TEST(SpeakersTests, LinesAbsorbShortStrayRuns) {
  const std::vector<SpeakerTurn> turns{{0, 2, 0}, {2, 2.3, 1}, {2.3, 5, 0}};
  struct Case {
    const char *name;
    std::vector<TimedWord> words;
    std::vector<std::int64_t> speakers;
  };
  // The three short words last 0.3 s together, as long as the single word that is absorbed, so it
  // is their number that keeps them. An absorbed run also lets the words around it close up into
  // one line, hence the single speaker 0.
  const Case cases[] = {
      {"a 0.3 s word is absorbed", {{"We", 0, 1}, {" yes", 2, 2.3}, {" go.", 3, 4}}, {0}},
      {"a 0.6 s word stays", {{"We", 0, 1}, {" yes", 2, 2.6}, {" go.", 3, 4}}, {0, 1, 0}},
      {"three words stay",
       {{"We", 0, 1}, {" a", 2, 2.1}, {" b", 2.1, 2.2}, {" c", 2.2, 2.3}, {" go.", 3, 4}},
       {0, 1, 0}},
  };
  // Speaker 1 talks until 2.6 here. With the turns above, the 0.6 s word would overlap both
  // speakers by about 0.3 s, and the case would no longer depend on the length of the run.
  std::vector<SpeakerTurn> longer{{0, 2, 0}, {2, 2.6, 1}, {2.6, 5, 0}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The turns are picked by the text of the case name, so renaming that case means changing this
    // comparison too.
    const std::vector<SpokenLine> lines =
        Speakers::lines(c.words, std::string(c.name) == "a 0.6 s word stays" ? longer : turns);
    std::vector<std::int64_t> speakers;
    for (const SpokenLine &line : lines)
      speakers.push_back(line.speaker);
    EXPECT_EQ(speakers, c.speakers);
  }
}

TEST(SpeakersTests, LinesSplitAtSentencesAndFallBackToThePreviousSpeaker) {
  EXPECT_TRUE(Speakers::lines({}, {{0, 1, 0}}).empty());
  // The third word lies far from every turn: it keeps the previous word's speaker.
  const std::vector<TimedWord> words{{"Hi.", 0, 0.5}, {" Hello", 1, 1.5}, {" there.", 9, 9.5}};
  const std::vector<SpokenLine> lines = Speakers::lines(words, {{0, 0.6, 1}, {0.9, 2, 2}});
  // A line runs from the start of its first word to the end of its last, here 1 to 9.5 across the
  // silence, and loses the leading space of its first word.
  const std::vector<SpokenLine> expected{{0, 0.5, 1, "Hi."}, {1, 9.5, 2, "Hello there."}};
  EXPECT_EQ(lines, expected);
  // Without any turn the first word falls back to speaker 0.
  EXPECT_EQ(Speakers::lines({{"Hi.", 0, 1}}, {}), (std::vector<SpokenLine>{{0, 1, 0, "Hi."}}));
}

TEST(SpeakersTests, JsonKeys) {
  // nlohmann::json keeps object keys sorted, so they come out alphabetically whatever the order of
  // the fields. Times print as 2.0 because they are doubles, the speaker as a bare integer.
  EXPECT_EQ(nlohmann::json(SpeakerTurn{1, 2, 0}).dump(), R"({"end":2.0,"speaker":0,"start":1.0})");
  EXPECT_EQ(nlohmann::json(SpokenLine{1, 2, 3, "a"}).dump(),
            R"({"end":2.0,"speaker":3,"start":1.0,"text":"a"})");
  EXPECT_EQ(nlohmann::json(SpeakerSummary{1, "B", 2.5, 0.5, 3}).dump(),
            R"({"name":"B","seconds":2.5,"share":0.5,"speaker":1,"turns":3})");
}

TEST(SpeakerFileTests, PlainTextOneParagraphPerSpeakerRun) {
  EXPECT_EQ(SpeakerFile::text({}, {}), "\n");
  const std::vector<SpokenLine> lines{
      {0, 1, 0, "a"}, {1, 2, 0, "b"}, {2, 3, 1, "c"}, {3, 4, 0, "d"}};
  EXPECT_EQ(SpeakerFile::paragraphs(lines).size(), 3u);
  EXPECT_EQ(SpeakerFile::text(std::vector<SpokenLine>(lines.begin(), lines.begin() + 3),
                              {"Host", "Guest"}),
            "Host: a b\n\nGuest: c\n");
  // Speaker 0 returns after speaker 1 and gets a new paragraph, so runs are not gathered by
  // speaker.
  EXPECT_EQ(SpeakerFile::text(lines, {}), "Speaker 1: a b\n\nSpeaker 2: c\n\nSpeaker 1: d\n");
}

TEST(SpeakerFileTests, SrtNamesTheSpeakerOnlyWhereItChanges) {
  const std::vector<SpokenLine> lines{
      {0, 2, 0, "One."}, {2, 4, 0, "Two."}, {4, 6, 0, "Three."}, {6, 8, 1, "Four."}};
  // The fourth cue uses the fallback name because the list holds a name for index 0 only.
  EXPECT_EQ(SpeakerFile::srt(lines, std::nullopt, {"Host"}),
            "1\n00:00:00,000 --> 00:00:02,000\nHost: One.\n\n"
            "2\n00:00:02,000 --> 00:00:04,000\nTwo.\n\n"
            "3\n00:00:04,000 --> 00:00:06,000\nThree.\n\n"
            "4\n00:00:06,000 --> 00:00:08,000\nSpeaker 2: Four.\n");
}

TEST(SpeakerFileTests, VttPutsAVoiceSpanOnEveryCue) {
  const std::vector<SpokenLine> lines{{0, 2, 0, "One."}, {2, 4, 0, "Two."}, {4, 6, 0, "Three."}};
  // WebVTT lets a voice span that covers the whole cue go without its closing tag.
  EXPECT_EQ(SpeakerFile::vtt(lines, std::nullopt, {"Host"}),
            "WEBVTT\n\n"
            "00:00:00.000 --> 00:00:02.000\n<v Host>One.\n\n"
            "00:00:02.000 --> 00:00:04.000\n<v Host>Two.\n\n"
            "00:00:04.000 --> 00:00:06.000\n<v Host>Three.\n");
}

TEST(SpeakerFileTests, CaptionsFromWordsNeverSpanTwoSpeakers) {
  // The words follow each other without a pause, so the cut at 1 s comes from the change of
  // speaker alone.
  const std::vector<TimedWord> words{{"Yes", 0, 0.5}, {" indeed.", 0.5, 1}, {" No.", 1, 1.5}};
  const std::vector<SpokenLine> lines{{0, 1, 0, "Yes indeed."}, {1, 1.5, 1, "No."}};
  const auto captions = SpeakerFile::captions(lines, words);
  ASSERT_EQ(captions.size(), 2u);
  EXPECT_EQ(captions[0].first.text, "Yes indeed.");
  EXPECT_EQ(captions[0].second, 0);
  EXPECT_EQ(captions[1].first.text, "No.");
  EXPECT_EQ(captions[1].second, 1);
}

TEST(SpeakerFileTests, RttmLines) {
  // RTTM gives a start and a duration, not an end: 3.25 - 1.5 = 1.750. Its fields are separated by
  // spaces, so a space inside the file or speaker name becomes an underscore.
  EXPECT_EQ(SpeakerFile::rttm({{1.5, 3.25, 0}}, "/a/b/my talk.wav", {}),
            "SPEAKER my_talk 1 1.500 1.750 <NA> <NA> Speaker_1 <NA> <NA>\n");
  EXPECT_EQ(SpeakerFile::rttm({}, "/a/b/talk.wav", {}), "");
  // A no-break space is replaced like a plain one. A name with nothing but blanks becomes "audio"
  // so that the field isn't empty, and the blank file name below gets the same word.
  EXPECT_EQ(SpeakerFile::rttm({{0, 1, 0}, {1, 2, 1}}, "talk.wav", {"Anna\u00a0Lee", " \t"}),
            "SPEAKER talk 1 0.000 1.000 <NA> <NA> Anna_Lee <NA> <NA>\n"
            "SPEAKER talk 1 1.000 1.000 <NA> <NA> audio <NA> <NA>\n");
  EXPECT_EQ(SpeakerFile::rttm({{0, 1, 0}}, "/x/ \t.wav", {}),
            "SPEAKER audio 1 0.000 1.000 <NA> <NA> Speaker_1 <NA> <NA>\n");
}

} // namespace
} // namespace vkl
