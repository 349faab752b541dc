/*
 * Checks the plain records that hold a diarization result: how turns are sorted and numbered, how
 * speakers are picked by talk time, and how error messages are worded. A Diarization built from
 * labelled turns gives out new speaker numbers, while one built from plain turns keeps those it is
 * handed. Speakers are then listed or dropped against a share of the whole duration, not of the
 * speech in it.
 */
#include "Dorvik/Diarization.hpp"
#include "Dorvik/DorvikError.hpp"

#include <gtest/gtest.h>

namespace vkl::test {
namespace {

using dorvik::Diarization;
using dorvik::LabelledTurn;
using dorvik::Turn;

TEST(DorvikRecordsTests, LabelledTurnsAreNumberedByFirstAppearance) {
  struct Case {
    const char *name;
    std::vector<LabelledTurn> turns;
    std::vector<Turn> expected;
    std::int64_t count;
  };
  // Sorting goes by start, then label, and leaves ties in input order; the end takes no part.
  // Numbers follow the sorted order: in the first case label 2 starts at 0 s and becomes 0, and
  // label 7 becomes 1.
  const Case cases[] = {
      {"sorted by start",
       {{10, 11, 7}, {0, 1, 2}, {20, 21, 7}},
       {{0, 1, 0}, {10, 11, 1}, {20, 21, 1}},
       2},
      {"equal starts: the smaller label first", {{5, 6, 9}, {5, 7, 3}}, {{5, 7, 0}, {5, 6, 1}}, 2},
      {"equal starts keep their order within a label",
       {{1, 3, 4}, {1, 2, 4}},
       {{1, 3, 0}, {1, 2, 0}},
       1},
      {"no turns", {}, {}, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const Diarization d(c.turns, 30.0);
    EXPECT_EQ(d.turns, c.expected);
    EXPECT_EQ(d.speakerCount, c.count);
    EXPECT_EQ(d.duration, 30.0);
  }
}

TEST(DorvikRecordsTests, PlainTurnsKeepTheirNumbers) {
  const Diarization d(std::vector<Turn>{{4, 5, 3}, {1, 2, 0}, {1, 3, 0}}, 10);
  // The count is the highest speaker number plus one, so 1 and 2 are included though they have no
  // turns.
  EXPECT_EQ(d.speakerCount, 4) << "speakers 0 and 3 count four";
  EXPECT_EQ(d.turns, (std::vector<Turn>{{1, 2, 0}, {1, 3, 0}, {4, 5, 3}}));
  EXPECT_EQ(Diarization(std::vector<Turn>{}, 1).speakerCount, 0);
  EXPECT_EQ(d.turnsOf(3), (std::vector<Turn>{{4, 5, 3}}));
  EXPECT_TRUE(d.turnsOf(1).empty());
  EXPECT_DOUBLE_EQ((Turn{1.5, 4.0, 0}.duration()), 2.5);
}

// The zero-length turn of speaker 4 adds no talk time but raises the count to five, which is why a
// share of 0 lists 3 and 4 as well.
TEST(DorvikRecordsTests, SpeakersReachingAShare) {
  // 100 s: speaker 0 talks 12 s, speaker 1 talks 10 s, speaker 2 talks 9.5 s, speaker 3 never.
  const Diarization d(
      std::vector<Turn>{{0, 6, 0}, {6, 16, 1}, {20, 26, 0}, {30, 39.5, 2}, {50, 50, 4}}, 100);
  struct Case {
    const char *name;
    double share;
    std::vector<std::int64_t> expected;
  };
  const Case cases[] = {
      {"zero lists everybody, also numbers without turns", 0, {0, 1, 2, 3, 4}},
      {"a tenth: exactly 10 s counts", 0.1, {0, 1}},
      {"above everybody", 0.5, {}},
      {"a negative share", -1, {0, 1, 2, 3, 4}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(d.speakers(c.share), c.expected);
  }
}

TEST(DorvikRecordsTests, KeepingSpeakersRenumbersTheRest) {
  const Diarization d(std::vector<LabelledTurn>{{0, 2, 5}, {2, 10, 6}, {10, 11, 5}, {11, 20, 7}},
                      20);
  EXPECT_EQ(d.keepingSpeakers(0), d);
  EXPECT_EQ(d.keepingSpeakers(0.1), d) << "everybody has at least 2 s";
  // The bar is 0.2 * 20 = 4 s. Speakers 1 (8 s) and 2 (9 s) pass and move down to 0 and 1; the
  // duration stays 20 although the first kept turn starts at 2 s.
  const Diarization kept = d.keepingSpeakers(0.2);
  EXPECT_EQ(kept.turns, (std::vector<Turn>{{2, 10, 0}, {11, 20, 1}}))
      << "speaker 0 (3 s) is dropped";
  EXPECT_EQ(kept.speakerCount, 2);
  EXPECT_EQ(kept.duration, 20);
  EXPECT_EQ(d.keepingSpeakers(0.9).speakerCount, 0);
}

TEST(DorvikRecordsTests, MessagesAlwaysEndWithAStop) {
  struct Case {
    const char *name;
    DorvikError error;
    const char *message;
  };
  // The text is inserted as given and a stop is appended, so a text that brings its own stop ends
  // in two.
  const Case cases[] = {
      {"model", DorvikError::invalidModel("the sidecar traces no window"),
       "Invalid Dorvik model: the sidecar traces no window."},
      {"audio", DorvikError::invalidAudio("no samples"), "Invalid audio: no samples."},
      {"a text ending in a stop", DorvikError::invalidAudio("x.wav decoded to no audio."),
       "Invalid audio: x.wav decoded to no audio.."},
      {"prediction", DorvikError::predictionFailed("voice_3256 returned 7 values, expected 8"),
       "On-device speaker labeling failed: voice_3256 returned 7 values, expected 8."},
      {"not found", DorvikError::modelNotFound(), "A Dorvik model resource was not found."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_STREQ(c.error.what(), c.message);
  }
  EXPECT_EQ(DorvikError::invalidAudio("no samples").errorCase(), DorvikError::Case::invalidAudio);
}

} // namespace
} // namespace vkl::test
