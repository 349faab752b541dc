/*
 * Runs the whole decode loop against a scripted engine whose joint scores come from a function of
 * window, frame, last label and tokens emitted. The engine logs each query and the lane count of
 * each prediction, so the tests can check both the resulting lists and the work done to get them.
 * Windows are handed to lanes in order, durations move each lane forward, and boosted paths are
 * tried and then kept or undone. The three lists for a window stay aligned: token i starts at
 * frames[i] and ends at ends[i].
 */
#include "ScriptedEngine.hpp"

#include "Sayla/Silicon.hpp"

#include <gtest/gtest.h>

#include <random>

namespace vkl::sayla {
namespace decoder_tests {
namespace {

using testing::choose;
using testing::Query;
using testing::scriptedGeometry;
using testing::ScriptedPipeline;

using List = std::vector<std::int64_t>;

// Duration classes of the scripted geometry: durations {0, 1, 2, 3}.
constexpr std::int64_t kD0 = 0, kD1 = 1, kD2 = 2, kD3 = 3;

// With no windows no prediction may run, which the empty log of lane counts proves.
TEST(DecoderTests, NoWindowsReturnsAtOnce) {
  const auto c = scriptedGeometry();
  ScriptedPipeline scripted(c, [&](const Query &) { return choose(c, c.blankIdx, kD1); });
  const auto lists = scripted.decode({});
  EXPECT_TRUE(lists.tokens.empty());
  EXPECT_TRUE(scripted.loader->log->laneCounts.empty());
}

TEST(DecoderTests, BlankWindowsYieldNothingAndNeverScorePastTheEnd) {
  struct Case {
    const char *name;
    std::int64_t blankDuration;
    std::int64_t valid;
    List framesScored; // every frame the predictions held, in order
  };
  // One prediction covers four frames here. With blanks of duration 3 the lane goes from frame 0
  // to 3 inside the first prediction, then to 6, which needs a second one over frames 6 to 9;
  // frames 4 and 5 are never looked at. With five valid frames the jump to 6 ends the window
  // instead. A valid count below 1 is raised to 1, and one above the window's 12 frames is cut to
  // 12.
  const Case cases[] = {
      {"blank of one frame", kD1, 12, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
      {"blank of duration 0 still moves", kD0, 6, {0, 1, 2, 3, 4, 5}},
      {"a skip past the scored frames goes on after them", kD3, 12, {0, 1, 2, 3, 6, 7, 8, 9}},
      {"a skip past the last frame ends the window", kD3, 5, {0, 1, 2, 3}},
      {"valid 0 decodes one frame", kD1, 0, {0}},
      {"valid -3 decodes one frame", kD1, -3, {0}},
      {"valid beyond the window is cut", kD1, 40, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
  };
  for (const auto &testCase : cases) {
    SCOPED_TRACE(testCase.name);
    const auto c = scriptedGeometry();
    ScriptedPipeline scripted(
        c, [&](const Query &) { return choose(c, c.blankIdx, testCase.blankDuration); });
    const auto lists = scripted.decode({testCase.valid});
    EXPECT_EQ(lists.tokens, (std::vector<List>{{}}));
    EXPECT_EQ(lists.frames, (std::vector<List>{{}}));
    EXPECT_EQ(lists.ends, (std::vector<List>{{}}));
    List scored;
    for (const auto &q : scripted.loader->log->queries)
      scored.push_back(q.frame);
    EXPECT_EQ(scored, testCase.framesScored);
  }
}

TEST(DecoderTests, DurationsMoveTheLaneAndZeroDurationsAreForcedOnAtTheTenthToken) {
  struct Case {
    const char *name;
    std::function<std::vector<float>(const Configuration &, const Query &)> script;
    List tokens;
    List frames;
    List ends;
    std::int64_t valid = 12;
  };
  // Duration 1 visits the remaining frames one by one, so a script's rule for a later frame is
  // sure to be reached.
  const auto blank = [](const Configuration &c) { return choose(c, c.blankIdx, kD1); };
  // A token of duration 0 leaves the lane on its frame. After ten tokens without a blank the lane
  // is pushed on by one frame, so a script that keeps answering duration 0 still ends.
  const Case cases[] = {
      {"a token with duration 2",
       [&](const Configuration &c, const Query &q) {
         return q.frame == 2 && q.emitted == 0 ? choose(c, 3, kD2) : blank(c);
       },
       {3},
       {2},
       {4}},
      {"tokens keep their frame with duration 0, ten at most",
       [&](const Configuration &c, const Query &q) {
         return q.frame == 0 ? choose(c, 1, kD0) : blank(c);
       },
       List(10, 1), List(10, 0), List(10, 0)},
      {"the count restarts after the forced advance",
       [&](const Configuration &c, const Query &q) {
         return q.frame <= 1 ? choose(c, 2, kD0) : blank(c);
       },
       List(20, 2),
       [] {
         // Ten tokens at frame 0 force the lane to frame 1, where the count starts afresh and ten
         // more fit.
         List frames(10, 0);
         frames.insert(frames.end(), 10, 1);
         return frames;
       }(),
       [] {
         // An end is the frame plus the chosen duration. The forced step moves the lane but is not
         // added to the tenth token's end, which stays 0.
         List ends(10, 0);
         ends.insert(ends.end(), 10, 1);
         return ends;
       }()},
      {"a positive duration does not reset the count",
       [&](const Configuration &c, const Query &q) {
         if (q.frame == 0)
           return choose(c, 4, kD1);
         return q.frame == 1 ? choose(c, 5, kD0) : blank(c);
       },
       [] {
         // Token 4 moves the lane to frame 1 yet still counts as the first of the ten, so only
         // nine fives follow.
         List tokens = {4};
         tokens.insert(tokens.end(), 9, 5);
         return tokens;
       }(),
       [] {
         List frames = {0};
         frames.insert(frames.end(), 9, 1);
         return frames;
       }(),
       [] {
         List ends = {1};
         ends.insert(ends.end(), 9, 1);
         return ends;
       }()},
      {"a blank resets the count",
       [&](const Configuration &c, const Query &q) {
         // After five tokens the script answers blank. Its duration 0 still moves the lane to
         // frame 1, and the count restarts there, so all ten ones are emitted rather than five.
         if (q.frame == 0)
           return q.emitted < 5 ? choose(c, 0, kD0) : choose(c, c.blankIdx, kD0);
         return q.frame == 1 ? choose(c, 1, kD0) : blank(c);
       },
       [] {
         List tokens(5, 0);
         tokens.insert(tokens.end(), 10, 1);
         return tokens;
       }(),
       [] {
         List frames(5, 0);
         frames.insert(frames.end(), 10, 1);
         return frames;
       }(),
       [] {
         List ends(5, 0);
         ends.insert(ends.end(), 10, 1);
         return ends;
       }()},
      {"a token in the last frame may end beyond the window",
       [&](const Configuration &c, const Query &q) {
         // The end is 4 + 3 = 7 although only five frames are valid: ends are not cut to the
         // window.
         return q.frame == 4 && q.emitted == 0 ? choose(c, 2, kD3) : blank(c);
       },
       {2},
       {4},
       {7},
       5},
  };
  for (const auto &testCase : cases) {
    SCOPED_TRACE(testCase.name);
    const auto c = scriptedGeometry();
    ScriptedPipeline scripted(c, [&](const Query &q) { return testCase.script(c, q); });
    const std::int64_t valid = testCase.valid;
    const auto lists = scripted.decode({valid});
    EXPECT_EQ(lists.tokens.at(0), testCase.tokens);
    EXPECT_EQ(lists.frames.at(0), testCase.frames);
    EXPECT_EQ(lists.ends.at(0), testCase.ends);
    // Holds for the forced steps as well: the lane may move to or past `valid`, but it must not be
    // scored there.
    for (const auto &q : scripted.loader->log->queries)
      EXPECT_LT(q.frame, valid);
  }
}

TEST(DecoderTests, TiesGoToTheLowerId) {
  const auto c = scriptedGeometry();
  ScriptedPipeline scripted(c, [&](const Query &q) {
    std::vector<float> scores(static_cast<std::size_t>(c.jointWidth()), 0.0f);
    if (q.frame == 1 && q.emitted == 0) {
      // The token tie is between ids 3 and 5 and the duration tie between 2 and 3. The lower of
      // each gives token 3 with an end at 1 + 2 = 3; a wrong duration would give 4.
      scores[3] = scores[5] = 2.0f;                                         // tokens 3 and 5 tie
      scores[c.vocabSize + 1 + kD2] = scores[c.vocabSize + 1 + kD3] = 1.0f; // durations tie
    } else {
      scores[c.blankIdx] = 2.0f;
      scores[c.vocabSize + 1 + kD1] = 1.0f;
    }
    return scores;
  });
  const auto lists = scripted.decode({12});
  EXPECT_EQ(lists.tokens.at(0), (List{3}));
  EXPECT_EQ(lists.ends.at(0), (List{3}));
}

TEST(DecoderTests, BlankMayBeTheFirstClass) {
  // With blank as class 0, the classes 1 to 6 are pieces, so the class at vocabSize must be
  // treated as an ordinary token here.
  const auto c = scriptedGeometry(12, 6, 0);
  ScriptedPipeline scripted(c, [&](const Query &q) {
    // The label equals the blank id until a first token is emitted. Token 6 then takes the lane
    // from frame 1 to 3, where the label 6 brings token 2. Its duration 0 keeps the frame, but the
    // label is now 2, so the script falls through to blank.
    if (q.frame == 1 && q.label == 0)
      return choose(c, 6, kD2); // the last class is a piece when blank is class 0
    if (q.frame == 3 && q.label == 6)
      return choose(c, 2, kD0);
    return choose(c, 0, kD1);
  });
  const auto lists = scripted.decode({12});
  EXPECT_EQ(lists.tokens.at(0), (List{6, 2}));
  EXPECT_EQ(lists.frames.at(0), (List{1, 3}));
  EXPECT_EQ(lists.ends.at(0), (List{3, 3}));
}

// Window w emits token w % vocabSize at frame w % 4 with duration 1.
std::vector<float> windowToken(const Configuration &c, const Query &q) {
  // Neighbouring windows answer at different frames, for example window 5 at frame 1 and window 6
  // at frame 2, so results filed under the wrong window show up.
  if (q.frame == q.window % 4 && q.emitted == 0)
    return choose(c, q.window % c.vocabSize, kD1);
  return choose(c, c.blankIdx, kD1);
}

TEST(DecoderTests, LanesTakeWindowsInOrderAndUseTheNarrowestVariantThatFits) {
  struct Case {
    const char *name;
    std::int64_t windows;
    std::set<std::int64_t> narrow;
    std::int64_t firstStepLanes;
  };
  // A variant fits when it has at least as many lanes as there are windows to run. Three windows
  // exceed the 2-lane variant and use all four lanes. Nine windows exceed the lanes, so freed
  // lanes have to take the later windows.
  const Case cases[] = {
      {"one window runs the 1-lane variant", 1, {1, 2}, 1},
      {"two windows run the 2-lane variant", 2, {1, 2}, 2},
      {"three windows need the full width", 3, {1, 2}, 4},
      {"no variants: full width", 2, {}, 4},
      {"more windows than lanes", 9, {1, 2}, 4},
  };
  for (const auto &testCase : cases) {
    SCOPED_TRACE(testCase.name);
    const auto c = scriptedGeometry();
    ScriptedPipeline scripted(
        c, [&](const Query &q) { return windowToken(c, q); }, 4, testCase.narrow);
    // Records each wait, which must come exactly once per window and in ascending order even when
    // lanes free up at different times.
    List awaited;
    const auto lists = scripted.decode(List(static_cast<std::size_t>(testCase.windows), 12),
                                       [&](std::int64_t w) { awaited.push_back(w); });
    ASSERT_EQ(lists.tokens.size(), static_cast<std::size_t>(testCase.windows));
    for (std::int64_t w = 0; w < testCase.windows; ++w) {
      EXPECT_EQ(lists.tokens[w], (List{w % c.vocabSize})) << "window " << w;
      EXPECT_EQ(lists.frames[w], (List{w % 4})) << "window " << w;
    }
    List inOrder(static_cast<std::size_t>(testCase.windows));
    std::iota(inOrder.begin(), inOrder.end(), 0);
    EXPECT_EQ(awaited, inOrder);
    ASSERT_FALSE(scripted.loader->log->laneCounts.empty());
    // Only the first prediction is compared, as that is where the number of windows alone settles
    // the width.
    EXPECT_EQ(scripted.loader->log->laneCounts.front(), testCase.firstStepLanes);
  }
}

TEST(DecoderTests, IdleLanesAskWhetherAWindowIsReadyOnlyWhenEagerOrNearTheEnd) {
  struct Case {
    const char *name;
    bool eager;
    std::int64_t windows;
    bool asksFirst; // whether the first fill asks isReady before waiting
  };
  const Case cases[] = {
      {"not eager, twelve windows: waits", false, 12, false},
      {"not eager, eight windows: asks", false, 8, true},
      {"eager, twelve windows: asks", true, 12, true},
  };
  for (const auto &testCase : cases) {
    SCOPED_TRACE(testCase.name);
    // The override is global and has to be in place before decoding starts.
    Silicon::overrideMSeriesForTesting(testCase.eager);
    const auto c = scriptedGeometry();
    ScriptedPipeline scripted(c, [&](const Query &q) { return windowToken(c, q); });
    std::vector<std::string> calls;
    std::int64_t ready = 1; // window 0 only, one more after each prediction
    const auto lists = scripted.decode(
        List(static_cast<std::size_t>(testCase.windows), 12),
        [&](std::int64_t w) { calls.push_back("wait " + std::to_string(w)); },
        [&](std::int64_t w) {
          calls.push_back("ready? " + std::to_string(w));
          // The answer is taken before `ready` is raised. Until a prediction has run, laneCounts
          // is empty and `ready` stays 1, so window 0 is ready and window 1 is not. A later
          // refusal still raises the number, so a following question about the same window can
          // succeed.
          const bool answer = w < ready;
          ready = std::max<std::int64_t>(
              ready, static_cast<std::int64_t>(scripted.loader->log->laneCounts.size()) + 1);
          return answer;
        });
    // Lifts the override before the checks, because a failing ASSERT leaves the test early and
    // would otherwise pass the forced setting on to later tests.
    Silicon::overrideMSeriesForTesting(std::nullopt);
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.front(), testCase.asksFirst ? "ready? 0" : "wait 0");
    if (testCase.asksFirst) {
      // Window 1 is not ready before the first prediction: the fill stops there.
      EXPECT_EQ(calls.at(1), "wait 0");
      EXPECT_EQ(calls.at(2), "ready? 1");
      EXPECT_EQ(scripted.loader->log->laneCounts.front(), 1);
    } else {
      // Without questions the fill goes straight from one wait to the next, so the second lane is
      // filled before anything is predicted.
      EXPECT_EQ(calls.at(1), "wait 1");
    }
    for (std::int64_t w = 0; w < testCase.windows; ++w)
      EXPECT_EQ(lists.tokens[w], (List{w % c.vocabSize})) << "window " << w;
  }
}

TEST(DecoderTests, APredictionErrorKeepsTheTokensSoFar) {
  const auto c = scriptedGeometry();
  // A token at every frame with duration 1: one token per prediction.
  ScriptedPipeline scripted(c, [&](const Query &) { return choose(c, 2, kD1); }, 4, {1});
  // Calls count from 0: predictions 0, 1 and 2 succeed with one token each, and the fourth throws.
  scripted.loader->log->failAtCall = 3;
  const auto projections = testing::codedProjections(c, 1);
  std::vector<List> tokens(1), frames(1), ends(1);
  // Calls the pipeline directly because lists returned by value would be lost with the exception.
  // The lists are passed as ends, tokens, frames; all have the same type, so a swapped order would
  // still compile, and the differing expectations below are what reveals it.
  EXPECT_THROW(scripted.pipeline->decode(projections.data(), {12}, ends, tokens, frames),
               mlrt::ModelError);
  EXPECT_EQ(tokens[0], (List{2, 2, 2}));
  EXPECT_EQ(frames[0], (List{0, 1, 2}));
  EXPECT_EQ(ends[0], (List{1, 2, 3}));
}

// Pieces for the boost cases: the phrase "Nemo" is spelt "▁Ne" + "mo".
const std::vector<std::string> kBoostPieces = {"\u2581Ne", "\u2581na",   "mo",
                                               "mu",       "\u2581fish", "."};
enum Piece : std::int64_t { Ne, na, mo, mu, fish, stop };

std::vector<float> scored(const Configuration &c,
                          std::initializer_list<std::pair<std::int64_t, float>> tokens,
                          std::int64_t durationClass = kD1) {
  // The low base of -5 keeps unnamed classes from winning, while the chosen duration class gets 5.
  std::vector<float> scores(static_cast<std::size_t>(c.jointWidth()), -5.0f);
  for (const auto &[token, score] : tokens)
    scores[static_cast<std::size_t>(token)] = score;
  scores[static_cast<std::size_t>(c.vocabSize + 1 + durationClass)] = 5.0f;
  return scores;
}

TEST(DecoderTests, BoostedPathsAreKeptOrUndone) {
  struct Case {
    const char *name;
    bool boosted;
    std::int64_t valid;
    // Scores by (frame, last token).
    std::function<std::vector<float>(const Configuration &, const Query &)> script;
    List tokens;
    List frames;
  };
  // At frame 1 greedy takes `na` with 5, but `Ne` rises from 4 to 8 with its bonus. At frame 2,
  // after `Ne`, the continuation `mo` rises from 3 to 7 and beats `mu` with 5. `fish` then opens a
  // new word while the path stands at a word end, so the path is kept.
  const auto tail = [](const Configuration &c, const Query &q) {
    if (q.frame == 1)
      return q.label == c.blankIdx ? scored(c, {{na, 5}, {Ne, 4}}) : scored(c, {{c.blankIdx, 5}});
    if (q.frame == 2)
      return q.label == Ne ? scored(c, {{mu, 5}, {mo, 3}}) : scored(c, {{mu, 5}});
    if (q.frame == 3)
      return scored(c, {{fish, 5}});
    return scored(c, {{c.blankIdx, 5}});
  };
  const Case cases[] = {
      {"no booster: greedy", false, 8, tail, {na, mu, fish}, {1, 2, 3}},
      {"a boost that wins and is accepted at the next word",
       true,
       8,
       tail,
       {Ne, mo, fish},
       {1, 2, 3}},
      {"undone mid-phrase when a new word starts",
       true,
       8,
       [](const Configuration &c, const Query &q) {
         if (q.frame == 1)
           return q.label == c.blankIdx ? scored(c, {{na, 5}, {Ne, 4}})
                                        : scored(c, {{c.blankIdx, 5}});
         // The new word arrives while the path is only at "▁Ne", inside the phrase's word. The
         // path is rejected, the lane returns to frame 1, and the greedy `na` is taken there
         // before `fish`.
         if (q.frame == 2)
           return scored(c, {{fish, 5}});
         return scored(c, {{c.blankIdx, 5}});
       },
       {na, fish},
       {1, 2}},
      {"undone at the window's end",
       true,
       2,
       [](const Configuration &c, const Query &q) {
         if (q.frame == 1)
           return q.label == c.blankIdx ? scored(c, {{na, 5}, {Ne, 4}})
                                        : scored(c, {{c.blankIdx, 5}});
         // With two valid frames the window ends right after `Ne`. A path that is still unfinished
         // then counts as failed, so `na` replaces it.
         return scored(c, {{c.blankIdx, 5}});
       },
       {na},
       {1}},
      {"accepted at punctuation after the phrase end",
       true,
       8,
       [](const Configuration &c, const Query &q) {
         if (q.frame == 1)
           return q.label == c.blankIdx ? scored(c, {{na, 5}, {Ne, 4}})
                                        : scored(c, {{c.blankIdx, 5}});
         if (q.frame == 2)
           return q.label == Ne ? scored(c, {{mu, 5}, {mo, 3}}) : scored(c, {{mu, 5}});
         // The full stop follows the complete phrase, so it confirms the path just as a new word
         // would.
         if (q.frame == 3)
           return scored(c, {{stop, 5}});
         return scored(c, {{c.blankIdx, 5}});
       },
       {Ne, mo, stop},
       {1, 2, 3}},
  };
  for (const auto &testCase : cases) {
    SCOPED_TRACE(testCase.name);
    auto c = scriptedGeometry(8, 6);
    ScriptedPipeline scripted(c, [&](const Query &q) { return testCase.script(c, q); });
    // The vocabulary and the booster must use the same pieces, since token ids index both.
    scripted.pipeline->assets.vocabulary = kBoostPieces;
    if (testCase.boosted)
      scripted.pipeline->booster = Booster::make({"Nemo"}, kBoostPieces, 2.5f, 4, 4, 6);
    const auto lists = scripted.decode({testCase.valid});
    EXPECT_EQ(lists.tokens.at(0), testCase.tokens);
    EXPECT_EQ(lists.frames.at(0), testCase.frames);
    EXPECT_EQ(lists.ends.at(0).size(), lists.tokens.at(0).size());
    // The word "undone" in a case's name switches this check on, so renaming a case can silently
    // drop it.
    if (std::string(testCase.name).find("undone") != std::string::npos) {
      // The checkpoint's state came back: frame 1 was scored again with nothing emitted.
      int rescored = 0;
      for (const auto &q : scripted.loader->log->queries)
        if (q.frame == 1 && q.emitted == 0 && q.label == c.blankIdx)
          ++rescored;
      EXPECT_GE(rescored, 2);
    }
  }
}

TEST(DecoderTests, RandomScoresAlwaysEndWithOrderedAlignedLists) {
  for (unsigned seed = 1; seed <= 30; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 random(seed);
    // The draws from `random` must keep their order, because an added or moved draw changes what
    // every seed stands for. Blank may be any of the seven token classes.
    const std::int64_t blankIdx = static_cast<std::int64_t>(random() % 7);
    auto c = scriptedGeometry(10, 6, blankIdx, {0, 1, 2, 3},
                              1 + static_cast<std::int64_t>(random() % 5));
    const bool boosted = random() % 2 == 0;
    const unsigned scriptSeed = static_cast<unsigned>(random());
    ScriptedPipeline scripted(c,
                              [&, scriptSeed](const Query &q) {
                                // Seeding from the query makes the script repeatable: the same
                                // window, frame, label and count always get the same scores. A
                                // lane returned to its checkpoint thus meets the scores it saw
                                // before, as it would with a real model.
                                std::seed_seq mix{scriptSeed, static_cast<unsigned>(q.window),
                                                  static_cast<unsigned>(q.frame),
                                                  static_cast<unsigned>(q.label + 1),
                                                  static_cast<unsigned>(q.emitted)};
                                std::mt19937 frameRandom(mix);
                                // The standard leaves this distribution's algorithm to the
                                // library, so scores for one seed may differ between platforms.
                                // That is why the checks below hold rules rather than fixed lists.
                                std::uniform_real_distribution<float> score(-4.0f, 4.0f);
                                std::vector<float> scores(static_cast<std::size_t>(c.jointWidth()));
                                for (auto &s : scores)
                                  s = score(frameRandom);
                                // Turns an endless decode into an exception instead of a hanging
                                // test. The function refers to `scripted`, the object being
                                // constructed with it, so it may only run once construction is
                                // complete.
                                if (scripted.loader->log->queries.size() > 200000)
                                  throw std::runtime_error("decode does not end");
                                return scores;
                              },
                              4, {1, 2});
    scripted.pipeline->assets.vocabulary = kBoostPieces;
    if (boosted)
      scripted.pipeline->booster = Booster::make({"Nemo", "na fish."}, kBoostPieces, 2.5f, 4, 4, 6);
    List valids;
    // One to seven windows with valid counts from -1 to 12 cover fewer and more windows than the
    // four lanes, as well as counts below 1 and above the ten frames.
    const auto windows = 1 + random() % 7;
    for (unsigned w = 0; w < windows; ++w)
      valids.push_back(static_cast<std::int64_t>(random() % 14) - 1);
    const auto lists = scripted.decode(valids);
    for (std::size_t w = 0; w < valids.size(); ++w) {
      SCOPED_TRACE(w);
      // Repeats the decoder's clamping: -1 and 0 become 1, while 11 and 12 become 10.
      const std::int64_t end = std::max<std::int64_t>(1, std::min<std::int64_t>(valids[w], 10));
      ASSERT_EQ(lists.tokens[w].size(), lists.frames[w].size());
      ASSERT_EQ(lists.tokens[w].size(), lists.ends[w].size());
      for (std::size_t i = 0; i < lists.tokens[w].size(); ++i) {
        EXPECT_NE(lists.tokens[w][i], c.blankIdx);
        EXPECT_GE(lists.tokens[w][i], 0);
        // The bound includes vocabSize, because that class is a token whenever blank has a lower
        // index. Such an id lies beyond the six boost pieces, so the booster has to cope with it
        // too.
        EXPECT_LE(lists.tokens[w][i], c.vocabSize);
        EXPECT_GE(lists.frames[w][i], 0);
        EXPECT_LT(lists.frames[w][i], end);
        EXPECT_GE(lists.ends[w][i], lists.frames[w][i]);
        if (i + 1 < lists.tokens[w].size()) {
          EXPECT_LE(lists.frames[w][i], lists.frames[w][i + 1]);
          // The next token may start at the previous end but not before it. The last token has no
          // such bound, as its end may lie past the window.
          EXPECT_LE(lists.ends[w][i], lists.frames[w][i + 1]);
        }
      }
    }
  }
}

} // namespace
}  // namespace decoder_tests
} // namespace vkl::sayla
