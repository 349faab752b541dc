/*
 * Tests each stage of the filler detector alone and then the whole run. Audio at 16 kHz is cut
 * into overlapping 30 s windows, each window is normalised and shaped for the session, the answers
 * become one probability per 0.02 s frame, and runs of high frames become spans. Scripted sessions
 * supply the probabilities, so expected spans can be worked out by hand. The threshold can come
 * from an environment variable that the detector reads when it is built, so tests set it before
 * constructing one.
 */
#include "Hesko/FillerDetector.hpp"

#include "AudioFixtures/Files.hpp"
#include "AudioFixtures/Tones.hpp"
#include "Inference/InferenceError.hpp"
#include "TinyModel.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

namespace vkl::test {
namespace {

using hesko::Filler;
using hesko::FillerDetector;
using Layout = FillerDetector::Layout;

const FillerDetector::Config kConfig{};

TEST(HeskoDetectorTests, PlansWindowsOf30SecondsEvery25) {
  using Plan = std::vector<std::pair<std::int64_t, std::int64_t>>;
  struct Case {
    const char *name;
    std::int64_t samples;
    Plan windows;
  };
  // At 16 kHz a window is 480,000 samples and a step 400,000, so neighbours share 5 s. A further
  // window is planned only while the last one stops short of the end: at 55 s the second ends
  // exactly on sample 880,000 and is the last, while 56 s needs a third, shorter one.
  const Case cases[] = {
      {"0 s", 0, {}},
      {"30 s", 480000, {{0, 480000}}},
      {"31 s", 496000, {{0, 480000}, {400000, 496000}}},
      {"55 s", 880000, {{0, 480000}, {400000, 880000}}},
      {"56 s", 896000, {{0, 480000}, {400000, 880000}, {800000, 896000}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FillerDetector::windowPlan(c.samples, 480000, 400000), c.windows);
  }
}

TEST(HeskoDetectorTests, ChoosesTheLayoutFromTheAudioWidth) {
  struct Case {
    const char *name;
    std::optional<std::int64_t> width;
    Layout layout;
  };
  // Each tile overlaps the next by 80 samples, so the stride is the width minus 80 and the tile
  // count is the window divided by the stride, rounded up: 480,000 / 100,000 = 4.8 gives 5. A
  // width of 80 would make the stride 0 and the division impossible, so it falls back to the whole
  // window, as do missing widths and those at least as long as the window.
  const Case cases[] = {
      {"no width", std::nullopt, Layout::whole()},
      {"width 0", 0, Layout::whole()},
      {"a whole window", 480000, Layout::whole()},
      {"wider than a window", 960000, Layout::whole()},
      {"width 80: stride 0", 80, Layout::whole()},
      {"width 81: stride 1", 81, Layout::tiles(480000, 81, 1)},
      {"width 16,080", 16080, Layout::tiles(30, 16080, 16000)},
      {"width 100,080", 100080, Layout::tiles(5, 100080, 100000)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const ScriptedSession session([](const TensorMap &) { return std::vector<Tensor>{}; }, c.width);
    EXPECT_EQ(FillerDetector::layoutFor(session, 480000, kConfig), c.layout);
  }

  // Tiles of 16,080 samples start 16,000 apart; the last one ends in zeros.
  std::vector<float> window(480000);
  // Every sample holds its own index, so a value in a tile tells where it was taken from. Floats
  // represent whole numbers exactly up to 2^24, well above 479,999.
  std::iota(window.begin(), window.end(), 0.0f);
  const Tensor tiles = FillerDetector::tensor(window, Layout::tiles(30, 16080, 16000), 480000);
  EXPECT_EQ(tiles.shape(), (std::vector<std::int64_t>{30, 1, 1, 16080}));
  const std::vector<float> values = *tiles.float32Values();
  EXPECT_EQ(values[16080], 16000.0f) << "tile 1 starts at sample 16,000";
  // The last sample of tile 1 is 16,000 + 16,079, which lies 79 samples past the start of tile 2:
  // this is the overlap.
  EXPECT_EQ(values[16080 + 16079], 32079.0f);
  EXPECT_EQ(values[29 * 16080 + 15999], 479999.0f);
  EXPECT_EQ(values[29 * 16080 + 16000], 0.0f) << "past the window: zeros";
  EXPECT_EQ(FillerDetector::tensor(window, Layout::whole(), 480000).shape(),
            (std::vector<std::int64_t>{1, 480000}));
}

TEST(HeskoDetectorTests, NormalisesOverTheRealSamplesAndPadsWithZeros) {
  const std::vector<float> samples = fixtures::noise(1, 16000, 0.3f);
  // Takes samples 1000 up to but not including 5000, so 4000 real values are followed by 476,000
  // zeros.
  const std::vector<float> window = FillerDetector::normalizedWindow(samples, 1000, 5000, 480000);
  ASSERT_EQ(window.size(), 480000u);
  double sum = 0, squares = 0;
  for (std::size_t i = 0; i < 4000; ++i)
    sum += window[i];
  for (std::size_t i = 0; i < 4000; ++i)
    squares += (window[i] - sum / 4000) * (window[i] - sum / 4000);
  EXPECT_NEAR(sum / 4000, 0.0, 1e-5);
  // The spread is divided by n − 1, here 3999. Had the padding been included, the mean and spread
  // of the real samples would be far from 0 and 1.
  EXPECT_NEAR(std::sqrt(squares / 3999), 1.0, 1e-4);
  EXPECT_TRUE(std::all_of(window.begin() + 4000, window.end(), [](float v) { return v == 0; }));
  EXPECT_NE(window[0], 0.0f);
  // A constant signal has zero spread, and dividing by it would give 0 / 0.
  const std::vector<float> still =
      FillerDetector::normalizedWindow(std::vector<float>(10, 0.25f), 0, 10, 20);
  EXPECT_TRUE(std::all_of(still.begin(), still.end(), [](float v) { return v == 0; }))
      << "a constant window is all zeros, not NaN";
}

TEST(HeskoDetectorTests, ReadsFrameProbabilitiesByRank) {
  const std::vector<float> v = {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f};
  struct Case {
    const char *name;
    std::optional<Tensor> tensor;
    std::vector<float> probs;
  };
  const std::vector<std::int32_t> ints = {1, 2, 3};
  // The expected values are computed in float, as 1 − 0.1f, because the comparison is exact. In
  // rank 4 the third dimension decides: with 1 there, the last dimension is read as frames,
  // otherwise as classes. So {1, 1, 2, 3} has two frames whose column 0 holds 0.1 and 0.4, while
  // {2, 1, 1, 3} gives three frames from its first plane.
  const Case cases[] = {
      {"no tensor", std::nullopt, {}},
      {"rank 1 as it is", Tensor::float32(v, {6}), v},
      {"rank 2 as it is", Tensor::float32(v, {1, 6}), v},
      {"rank 3 [1, T, C]: 1 − column 0",
       Tensor::float32(v, {1, 3, 2}),
       {1 - 0.1f, 1 - 0.3f, 1 - 0.5f}},
      {"rank 4 joined [1, 1, 1, T]: 1 − each",
       Tensor::float32(v, {1, 1, 1, 6}),
       {1 - 0.1f, 1 - 0.2f, 1 - 0.3f, 1 - 0.4f, 1 - 0.5f, 1 - 0.6f}},
      {"rank 4 joined, several planes: the first",
       Tensor::float32(v, {2, 1, 1, 3}),
       {1 - 0.1f, 1 - 0.2f, 1 - 0.3f}},
      {"rank 4 [1, 1, T, C]: 1 − column 0", Tensor::float32(v, {1, 1, 2, 3}), {1 - 0.1f, 1 - 0.4f}},
      {"int32 gives none", Tensor::int32(ints, {1, 3}), {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FillerDetector::fillerProbs(c.tensor), c.probs);
  }
}

TEST(HeskoDetectorTests, GroupsRunsIntoSpans) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char *name;
    std::vector<float> probs;
    std::vector<Filler> spans;
  };
  // Adds and divides in float, one value at a time, to reproduce the rounding of the expected
  // confidence. Spans are compared exactly, so a sum in double could differ in the last bits.
  const auto mean = [](float value, int n) {
    float sum = 0;
    for (int i = 0; i < n; ++i)
      sum += value;
    return static_cast<double>(sum / static_cast<float>(n));
  };
  std::vector<float> nanInside = frameProbs({{10, 30, 0.9f}}, 0.0f, 40);
  // Splits the run of frames 10 to 29 into 10 to 15 and 26 to 29. The second part lasts 0.08 s,
  // too short to stand alone, and lies 0.2 s away, too far to be joined.
  std::fill(nanInside.begin() + 16, nanInside.begin() + 26, nan);
  // Times are frame × 0.02, with the end taken from the frame after the run. Joining comes before
  // the length check, so a lone frame can extend a span but not form one. The length is the
  // difference of two rounded times, so five frames may land on either side of 0.1 s: 0.3 − 0.2
  // falls just below, 0.16 − 0.06 does not. A frame exactly at 0.5 counts.
  const Case cases[] = {
      {"a short gap extends the span and takes the larger confidence",
       frameProbs({{10, 20, 0.6f}, {24, 27, 0.7f}}, 0.0f, 40),
       {{"filler", 0.02 * 10, 0.02 * 27, static_cast<double>(0.7f)}}},
      {"the first run alone",
       frameProbs({{10, 20, 0.6f}}, 0.0f, 40),
       {{"filler", 0.2, 0.4, mean(0.6f, 10)}}},
      {"a lone frame is too short", frameProbs({{30, 31, 0.9f}}, 0.0f, 40), {}},
      {"a lone frame 0.06 s after a span extends it",
       frameProbs({{10, 20, 0.6f}, {23, 24, 0.9f}}, 0.0f, 40),
       {{"filler", 0.2, 0.02 * 24, static_cast<double>(0.9f)}}},
      {"five frames from frame 10 are dropped (0.09999999999999998 s)",
       frameProbs({{10, 15, 0.8f}}, 0.0f, 40),
       {}},
      {"five frames from frame 3 are kept",
       frameProbs({{3, 8, 0.8f}}, 0.0f, 40),
       {{"filler", 0.02 * 3, 0.02 * 8, mean(0.8f, 5)}}},
      {"a run to the last frame",
       frameProbs({{30, 40, 0.5f}}, 0.0f, 40),
       {{"filler", 0.02 * 30, 0.02 * 40, 0.5}}},
      {"NaN ends a run (the four frames after it are too short)",
       nanInside,
       {{"filler", 0.2, 0.02 * 16, mean(0.9f, 6)}}},
      {"NaN never starts one", std::vector<float>(20, nan), {}},
      {"no frames", {}, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FillerDetector::group(c.probs, kConfig), c.spans);
  }
}

TEST(HeskoDetectorTests, TakesTheFrameThresholdFromTheEnvironmentOnlyWhenItParses) {
  struct Case {
    const char *name;
    std::optional<std::string> value;
    double threshold;
  };
  // The whole text has to be a number; a stray space or letter keeps the default of 0.5. NaN is
  // refused as well, but the range is not checked, so −2 is taken and lets every ordinary
  // probability through.
  const Case cases[] = {
      {"unset", std::nullopt, 0.5},
      {"0.8", "0.8", 0.8},
      {"a leading space", " 0.8", 0.5},
      {"a trailing letter", "0.8x", 0.5},
      {"nan", "nan", 0.5},
      {"empty", "", 0.5},
      {"an exponent", "1e-1", 0.1},
      {"no range check", "-2", -2.0},
  };
  const auto session = ScriptedSession::returning({});
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Lives for one pass of the loop, so the value of one case does not reach the next.
    std::optional<fixtures::ScopedEnvironmentVariable> set;
    if (c.value)
      set.emplace("HESKO_FRAME_MIN_PROB", *c.value);
    EXPECT_EQ(FillerDetector(session, kConfig).config().minFrameProb, c.threshold);
  }
}

TEST(HeskoDetectorTests, EmptyInputGivesNothingWithZeroTimingsAndNoProgress) {
  const auto session = ScriptedSession::returning(std::vector<float>(1500, 0.9f));
  const FillerDetector detector(session, kConfig);
  std::vector<double> progress;
  std::vector<FillerDetector::Timings> timings;
  const auto spans = detector.detect(
      {}, [&](double f) { progress.push_back(f); }, [&](const auto &t) { timings.push_back(t); });
  EXPECT_TRUE(spans.empty());
  EXPECT_TRUE(progress.empty());
  // The timings callback still runs once, with zeros, although the session is not called and no
  // progress is reported.
  EXPECT_EQ(timings, (std::vector<FillerDetector::Timings>{{0, 0, 0}}));
  EXPECT_TRUE(session->calls().empty());
}

// Answers 0.2 for a window that fills its 30 s and 0.8 for one that ends in padding.
std::shared_ptr<ScriptedSession> padAware() {
  return std::make_shared<ScriptedSession>([](const TensorMap &inputs) {
    const std::vector<float> audio = *inputs.at("audio").float32Values();
    // A zero in the last sample marks the padded window, so the audio fed to this session must not
    // itself end in zero.
    const float p = audio.back() == 0.0f ? 0.8f : 0.2f;
    // 1500 frames of 0.02 s cover the 30 s window.
    return std::vector<Tensor>{Tensor::float32(std::vector<float>(1500, p), {1, 1500})};
  });
}

TEST(HeskoDetectorTests, AveragesOverlappingWindowsAndIgnoresPaddedFrames) {
  // 40 s: windows 0–30 s (0.2) and 25–40 s (0.8, its frames past 15 s ignored).
  const std::vector<float> samples = fixtures::noise(40, 16000, 0.3f);
  const auto session = padAware();
  std::vector<double> progress;
  // Windows may finish on different threads, so the callback can run concurrently and guards the
  // vector.
  std::mutex progressLock;
  const std::vector<Filler> spans = FillerDetector(session, kConfig).detect(samples, [&](double f) {
    const std::lock_guard guard(progressLock);
    progress.push_back(f);
  });
  // 25–30 s average to 0.5, at the threshold: one span from 25 s to the end.
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_DOUBLE_EQ(spans[0].start, 25.0);
  EXPECT_DOUBLE_EQ(spans[0].end, 40.0);
  // 250 frames average (0.2 + 0.8) / 2 = 0.5 and the next 500 hold 0.8, so the mean is (125 + 400)
  // / 750 = 0.7.
  EXPECT_NEAR(spans[0].confidence, (250 * 0.5 + 500 * 0.8) / 750, 1e-5);
  ASSERT_EQ(progress.size(), 3u);
  EXPECT_EQ(progress[0], 0.0);
  // The initial 0 comes first; the reports of the two windows are sorted because their order of
  // arrival is not fixed.
  std::sort(progress.begin() + 1, progress.end());
  EXPECT_EQ(progress[1], 0.5);
  EXPECT_EQ(progress[2], 1.0);

  // The padded window was normalised over its 15 s alone.
  for (const ScriptedSession::Call &call : session->calls()) {
    const std::vector<float> audio = *call.inputs.at("audio").float32Values();
    EXPECT_EQ(call.outputs, std::vector<std::string>{"probs"});
    if (audio.back() != 0.0f)
      continue;
    // 15 s are 240,000 samples. The initial value 0.0 makes the sum run in double, which keeps
    // rounding well below the tolerance.
    const double sum = std::accumulate(audio.begin(), audio.begin() + 240000, 0.0);
    EXPECT_NEAR(sum / 240000, 0.0, 1e-4);
    EXPECT_TRUE(std::all_of(audio.begin() + 240000, audio.end(), [](float v) { return v == 0; }));
  }

  // A higher threshold leaves only the padded window's own frames.
  fixtures::ScopedEnvironmentVariable higher("HESKO_FRAME_MIN_PROB", "0.6");
  const std::vector<Filler> strict = FillerDetector(padAware(), kConfig).detect(samples);
  ASSERT_EQ(strict.size(), 1u);
  EXPECT_DOUBLE_EQ(strict[0].start, 30.0);
}

TEST(HeskoDetectorTests, ASessionErrorInAnyWindowEndsTheDetection) {
  const auto failing = std::make_shared<ScriptedSession>([](const TensorMap &inputs) {
    // Only the padded second window fails. The first answers normally, which shows that one good
    // window does not produce a partial result.
    if (inputs.at("audio").float32Values()->back() == 0.0f)
      throw InferenceError::runFailed("the second window");
    return std::vector<Tensor>{Tensor::float32(std::vector<float>(1500, 0.9f), {1, 1500})};
  });
  bool timed = false;
  EXPECT_THROW(
      (void)FillerDetector(failing, kConfig)
          .detect(fixtures::noise(40, 16000, 0.3f), {}, [&](const auto &) { timed = true; }),
      InferenceError);
  // The timings are reported only for a detection that completes, so the callback must not have
  // run.
  EXPECT_FALSE(timed);
}

} // namespace
} // namespace vkl::test
