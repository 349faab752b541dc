#include "Sayla/Recovery.hpp"

#include "MLRuntime/Float16.hpp"

#include <gtest/gtest.h>

namespace vkl::sayla {
namespace {

using List = std::vector<std::int64_t>;

// 1 kHz, 10 samples per mel frame: one encoder frame is 80 samples, 0.08 s; windows of 8 s.
Configuration recoveryGeometry() {
  Configuration c;
  c.sampleRate = 1000;
  c.hopLength = 10;
  c.nSamples = 8000;
  c.validFrames = 801;
  c.encFrames = 100;
  c.jointHidden = 2;
  return c;
}

TEST(RecoveryTests, LoudnessSamplesEverySixteenthSample) {
  std::vector<float> samples(33, 0.0f);
  samples[0] = 1.0f;
  samples[16] = 2.0f;
  samples[5] = 100.0f; // not sampled
  EXPECT_FLOAT_EQ(loudness(samples), (1.0f + 4.0f + 0.0f) / 3.0f);
  EXPECT_EQ(loudness({}), 0.0f);
  EXPECT_FALSE(holdsSpeech({}));
  EXPECT_FALSE(holdsSpeech(std::vector<float>(160, 0.00316f))); // 9.99e-6
  EXPECT_TRUE(holdsSpeech(std::vector<float>(160, 0.0032f)));
}

TEST(RecoveryTests, WidestSilenceFindsTheWidestTokenFreeStretch) {
  struct Case {
    const char *name;
    List frames;
    std::int64_t upTo;
    std::pair<std::int64_t, std::int64_t> expected;
  };
  const Case cases[] = {
      {"no tokens", {}, 50, {0, 50}},
      {"the leading gap", {30, 32, 40}, 45, {0, 30}},
      {"the trailing gap", {2, 4}, 50, {4, 50}},
      {"a middle gap", {1, 30, 35}, 40, {1, 30}},
      {"the first of equal gaps", {10, 20, 30}, 30, {0, 10}},
      {"an equal trailing gap does not win", {10}, 20, {0, 10}},
      {"repeated frames", {5, 5, 5, 40}, 42, {5, 40}},
      {"out of order frames do not move back", {20, 10, 25}, 30, {0, 20}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(widestSilence(c.frames, c.upTo), c.expected);
  }
}

TEST(RecoveryTests, SelectionNeedsAudibleSpeechTheDecoderDropped) {
  const Configuration c = recoveryGeometry();
  // Loud from 1 s to 7 s.
  std::vector<float> speech(8000, 0.0f);
  std::fill(speech.begin() + 1000, speech.begin() + 7000, 0.5f);
  std::vector<float> quiet(8000, 0.001f);
  std::vector<float> loudStart(8000, 0.0f);
  std::fill(loudStart.begin(), loudStart.begin() + 2000, 0.5f);
  std::fill(loudStart.begin() + 2000, loudStart.end(), 0.05f);
  struct Case {
    const char *name;
    std::vector<float> samples;
    List frames;
    bool selected;
  };
  const Case cases[] = {
      {"no tokens but sound", speech, {}, true},
      {"no tokens, quiet", quiet, {}, false},
      {"no tokens, no samples", {}, {}, false},
      {"tokens with no gap over 2.5 s", speech, {12, 40, 70}, false},
      // Tokens at 1.04 s only: the trailing gap (5.9 s) is as loud as the window.
      {"a loud trailing gap", speech, {13}, true},
      {"a loud leading gap", speech, {90}, true},
      // Gap from 2.0 s on at a hundredth of the energy of the first two seconds.
      {"a quiet gap", loudStart, {25}, false},
  };
  for (const auto &testCase : cases) {
    SCOPED_TRACE(testCase.name);
    const RoundAudio audio{testCase.samples, 0, {0}};
    EXPECT_EQ(missedSpeech(c, audio, 0, testCase.frames, 100), testCase.selected);
  }
}

TEST(RecoveryTests, SecondWindowsStartAtAQuietPointNearTheGap) {
  const Configuration c = recoveryGeometry();
  // Loud everywhere except one quiet 20 ms step at 2.30 s and a quieter one at 1.20 s.
  std::vector<float> samples(20000, 0.5f);
  std::fill(samples.begin() + 2300, samples.begin() + 2320, 0.01f);
  std::fill(samples.begin() + 1200, samples.begin() + 1220, 0.0f);
  struct Case {
    const char *name;
    std::int64_t bufferStart, windowStart;
    std::size_t bufferSamples;
    List frames;
    std::pair<std::int64_t, std::int64_t> expected;
  };
  const Case cases[] = {
      // Gap from frame 25 (2.0 s): searched from 1.0 s to 2.5 s; the silent step wins.
      {"with tokens", 0, 0, 20000, {25}, {1210, 9210}},
      // Gap from frame 35 (2.8 s): 1.8 s to 3.3 s holds only the step at 2.30 s.
      {"the quietest step within reach", 0, 0, 20000, {35}, {2310, 10310}},
      // A window starting 15 samples before the buffered end leaves no room for a step: the
      // gap's start (1.08 s) is pulled back to the buffered end - 1.
      {"no room", 0, 1000, 1015, {1}, {1014, 1015}},
      {"without tokens: 93 % of the window", 0, 0, 20000, {}, {0, 7440}},
      {"without tokens, cut at the buffered end", 1000, 1000, 5000, {}, {1000, 1000 + 4650}},
  };
  for (const auto &testCase : cases) {
    SCOPED_TRACE(testCase.name);
    std::span<const float> buffer(samples.data() + testCase.bufferStart, testCase.bufferSamples);
    const RoundAudio audio{buffer, testCase.bufferStart, {testCase.windowStart}};
    EXPECT_EQ(secondWindow(c, audio, 0, testCase.frames, 100), testCase.expected);
  }
}

// A pass over scripted encode and decode: the second decode of window k gives `second[k]`.
struct ScriptedPass {
  Configuration c = recoveryGeometry();
  std::vector<float> samples;
  std::vector<std::int64_t> starts;
  std::vector<List> secondFrames;
  std::vector<std::span<const float>> encoded;
  int decodes = 0;

  std::map<std::size_t, SecondDecode> run(RoundLists &lists, std::int64_t &misses) {
    const RoundAudio audio{samples, 0, starts};
    const std::vector<std::int64_t> valids(starts.size(), 100);
    std::size_t next = 0;
    return recoverDroppedSpeech(
        c, audio, lists, valids, misses,
        [&](std::span<const float> window, Half *into) {
          encoded.push_back(window);
          // Mark the block with the order of encoding.
          into[0] = mlrt::floatToHalf(static_cast<float>(++next));
        },
        [&](const Half *projections, const std::vector<std::int64_t> &valids2, RoundLists &out) {
          ++decodes;
          const std::size_t block = static_cast<std::size_t>(c.encFrames * c.jointHidden);
          for (std::size_t i = 0; i < valids2.size(); ++i) {
            const auto order = static_cast<std::size_t>(mlrt::halfToFloat(projections[i * block]));
            EXPECT_EQ(order, i + 1);
            const List &frames = secondFrames[i];
            out.frames[i] = frames;
            out.tokens[i] = List(frames.size(), 7);
            for (auto f : frames)
              out.ends[i].push_back(f + 1);
          }
        });
  }
};

TEST(RecoveryTests, ThePassMergesSecondDecodesAndCountsMisses) {
  ScriptedPass pass;
  pass.samples.assign(24000, 0.5f);
  pass.starts = {0, 8000, 16000};
  // Window 0 decoded normally, window 1 dropped everything, window 2 stopped after 1 s.
  RoundLists lists{{{1, 2, 3}, {}, {4}}, {{10, 40, 70}, {}, {12}}, {{11, 41, 71}, {}, {13}}};
  pass.secondFrames = {{5, 30, 60}, {8, 30, 90}};
  std::int64_t misses = 5;
  const auto seconds = pass.run(lists, misses);
  EXPECT_EQ(pass.decodes, 1);
  ASSERT_EQ(pass.encoded.size(), 2u);
  EXPECT_EQ(pass.encoded[0].data(), pass.samples.data() + 8000); // window 1, same start
  EXPECT_EQ(pass.encoded[0].size(), 7440u);
  // Window 1 takes the new lists in place; window 2 gets a second decode to splice on.
  EXPECT_EQ(lists.tokens[1], (List{7, 7, 7}));
  EXPECT_EQ(lists.frames[1], (List{5, 30, 60}));
  EXPECT_EQ(lists.ends[1], (List{6, 31, 61}));
  EXPECT_EQ(lists.tokens[2], (List{4}));
  ASSERT_EQ(seconds.size(), 1u);
  ASSERT_TRUE(seconds.count(2));
  EXPECT_EQ(seconds.at(2).frames, (List{8, 30, 90}));
  EXPECT_EQ(seconds.at(2).start,
            static_cast<std::int64_t>(pass.encoded[1].data() - pass.samples.data()));
  // Window 1's second decode ends 34 frames (2.72 s) before its 94 valid frames: a miss; window
  // 2's (100 valid frames, last token at 90) is a success and resets the count.
  EXPECT_EQ(misses, 0);
}

TEST(RecoveryTests, EightMissesInARowSwitchThePassOff) {
  ScriptedPass pass;
  pass.samples.assign(8000, 0.5f);
  pass.starts = {0};
  pass.secondFrames = {{}};
  std::int64_t misses = 0;
  for (int round = 0; round < 12; ++round) {
    RoundLists lists{{{}}, {{}}, {{}}};
    pass.run(lists, misses);
  }
  EXPECT_EQ(misses, kRecoveryMissLimit);
  EXPECT_EQ(pass.decodes, 8);

  // One success in between resets the count.
  ScriptedPass mixed;
  mixed.samples.assign(8000, 0.5f);
  mixed.starts = {0};
  std::int64_t count = 0;
  for (int round = 0; round < 7; ++round) {
    RoundLists lists{{{}}, {{}}, {{}}};
    mixed.secondFrames = {round == 3 ? List{80} : List{}};
    mixed.run(lists, count);
  }
  EXPECT_EQ(count, 3);
  EXPECT_EQ(mixed.decodes, 7);
}

} // namespace
} // namespace vkl::sayla
