/*
 * Checks the single steps of decoding without running a model: choosing a token and a duration
 * from joint scores, and moving a lane forward and back. Scores are laid out by class and then by
 * frame, with the token classes first, the blank among them, and the duration classes after them.
 * A lane writes to token, frame and end lists and to state buffers owned by the test, so an undo
 * has to restore these along with the lane's own fields.
 */
#include "Sayla/Decoder.hpp"

#include "MLRuntime/Float16.hpp"

#include <gtest/gtest.h>

namespace vkl::sayla {
namespace decoder_steps_tests {
namespace {

using List = std::vector<std::int64_t>;

// Pieces of the boost cases: the phrase "Nemo" is spelt "▁Ne" + "mo".
const std::vector<std::string> kPieces = {"\u2581Ne", "\u2581na", "mo", "mu", "\u2581fish", "."};
enum Piece : std::int64_t { Ne, na, mo, mu, fish, stop };
constexpr std::int64_t kVocab = 6;
constexpr std::int64_t kDurations = 4;
constexpr std::int64_t kFrames = 2;

using Scores = std::initializer_list<std::pair<std::int64_t, float>>;

// Joint scores of kFrames frames: every class -5 except `atFrame1` at frame 1 and `atFrame0` at
// frame 0, so that reading the wrong frame shows.
std::vector<Half> jointScores(Scores atFrame1, Scores atFrame0 = {}) {
  // Six pieces, one blank and four durations make 11 classes, so two frames need 22 scores. The
  // score of `na`, class 1, at frame 1 is at index 1 * 2 + 1 = 3.
  const std::int64_t classes = kVocab + 1 + kDurations;
  std::vector<Half> logits(static_cast<std::size_t>(classes * kFrames), mlrt::floatToHalf(-5));
  for (const auto &[cls, score] : atFrame1)
    logits[static_cast<std::size_t>(cls * kFrames + 1)] = mlrt::floatToHalf(score);
  for (const auto &[cls, score] : atFrame0)
    logits[static_cast<std::size_t>(cls * kFrames)] = mlrt::floatToHalf(score);
  return logits;
}

TEST(DecoderStepsTests, TheBoosterPicksOnlyPiecesWithinItsMarginThatItsBonusLifts) {
  struct Case {
    const char *name;
    std::vector<Half> logits;
    std::int64_t blank;
    float margin;
    TokenChoice expected;
  };
  // Starting "Nemo" with "▁Ne" earns 4. A score of 4 thus becomes 8 and beats the greedy 5, while
  // 0.5 becomes 4.5 and loses. With margin 1 a piece needs at least 5 - 1 = 4 before its bonus, so
  // 3.5 is left out although 7.5 would win.
  const Case cases[] = {
      {"a phrase start within the margin wins with its bonus",
       jointScores({{na, 5}, {Ne, 4}}),
       kVocab,
       6,
       {Ne, 8}},
      {"a bonus too small keeps the greedy token",
       jointScores({{na, 5}, {Ne, 0.5f}}),
       kVocab,
       6,
       {na, 5}},
      {"a piece below the margin is not boosted though its bonus would win",
       jointScores({{na, 5}, {Ne, 3.5f}}),
       kVocab,
       1,
       {na, 5}},
      {"a piece no phrase continues earns nothing",
       jointScores({{na, 5}, {mo, 4.5f}}),
       kVocab,
       6,
       {na, 5}},
      {"the blank class is never a boosted pick", jointScores({{na, 5}, {Ne, 4}}), Ne, 6, {na, 5}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const auto booster = Booster::make({"Nemo"}, kPieces, 2.5f, 4, 4, c.margin);
    ASSERT_TRUE(booster.has_value());
    const JointScores scores(c.logits.data(), kFrames);
    const TokenChoice greedy = greedyToken(scores, 1, kVocab);
    // The expected choices assume this greedy pick, so a case whose scores changed it would prove
    // nothing.
    ASSERT_EQ(greedy, (TokenChoice{na, 5}));
    EXPECT_EQ(boostedToken(scores, 1, greedy, *booster, {}, kVocab, c.blank), c.expected);
  }
}

TEST(DecoderStepsTests, DurationClassesAreReadAfterTheBlankClassAtTheirOwnFrame) {
  // Durations start at class 7, and durationClass returns an index counted from there, not the
  // joint class.
  constexpr std::int64_t firstDuration = kVocab + 1;
  const auto logits = jointScores({{kVocab, 9}, {firstDuration + 2, 3}, {firstDuration + 3, 3}},
                                  {{firstDuration + 1, 2}});
  const JointScores scores(logits.data(), kFrames);
  EXPECT_EQ(durationClass(scores, 1, kVocab, kDurations), 2); // the tie goes to the lower class
  EXPECT_EQ(durationClass(scores, 0, kVocab, kDurations), 1);
  EXPECT_EQ(greedyToken(scores, 1, kVocab), (TokenChoice{kVocab, 9}));
}

TEST(DecoderStepsTests, UndoingReturnsTheLaneToItsCheckpointAndDeclinesThatFrame) {
  List tokens{4}, frames{0}, ends{1};
  const Lane::Output output{tokens, frames, ends};
  // Distinct fill values make a swap of `h` and `c`, or a missed restore, visible.
  std::vector<Half> h(3, Half{7}), c(3, Half{8});
  std::vector<Half> hNext(3, Half{1}), cNext(3, Half{2});
  const Lane::State state{h, c};
  const Lane::State next{hNext, cNext};

  Lane lane;
  lane.start(0, 12, kVocab, state);
  EXPECT_EQ(h, std::vector<Half>(3, Half{0}));
  // start() has zeroed the state, so it is filled again; otherwise an undo that merely cleared it
  // would pass.
  h.assign(3, Half{7});
  c.assign(3, Half{8});
  lane.position = 3;
  lane.label = na;
  lane.boost = {5};
  EXPECT_FALSE(lane.declinedAt(4, 1));

  lane.checkpoint(1, state, 4, false);
  // The frame is position 3 plus offset 1, giving 4, and the duration 1 puts the end and the new
  // position at 5. The next token has offset and duration 0 and stays at 5.
  lane.emit(output, state, next, Ne, 1, 1, 10);
  lane.emit(output, state, next, mo, 0, 0, 10);
  EXPECT_EQ(tokens, (List{4, Ne, mo}));
  EXPECT_EQ(frames, (List{0, 4, 5}));
  EXPECT_EQ(ends, (List{1, 5, 5}));
  EXPECT_EQ(h, hNext);
  EXPECT_EQ(lane.position, 5);
  EXPECT_EQ(lane.label, mo);

  lane.undo(output, state);
  EXPECT_EQ(tokens, (List{4}));
  EXPECT_EQ(frames, (List{0}));
  EXPECT_EQ(ends, (List{1}));
  EXPECT_EQ(h, std::vector<Half>(3, Half{7}));
  EXPECT_EQ(c, std::vector<Half>(3, Half{8}));
  EXPECT_EQ(lane.position, 3);
  EXPECT_EQ(lane.label, na);
  EXPECT_EQ(lane.emitted, 0);
  EXPECT_EQ(lane.boost, (std::vector<std::int32_t>{5}));
  EXPECT_FALSE(lane.trial.has_value());
  // The declined mark outlives the undo, so the same boost is not tried again at once. It holds
  // for this exact pair: another second argument does not match.
  EXPECT_TRUE(lane.declinedAt(4, 1));
  EXPECT_FALSE(lane.declinedAt(4, 2));
}

} // namespace
}  // namespace decoder_steps_tests
} // namespace vkl::sayla
