// The tiny speech model set runs end to end on our model runtime: tone bursts become "tone".
#include "MLRuntime/Float16.hpp"
#include "ModelWriter/ModelWriter.hpp"
#include "Sayla/CoreMLEngine.hpp"
#include "Sayla/Pipeline.hpp"
#include "SpeechModels/SpeechModels.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace vkl::sayla {
namespace {

using List = std::vector<std::int64_t>;

// Writes one window into slot 0 as the front end expects it (no pre-emphasis decay).
void fillSlot(const PipelineBuffers &b, const Configuration &c, const std::vector<float> &samples) {
  // The helper writes slot 0 and nothing else, so a caller that wants another slot must pass
  // buffers whose slots have been swapped.
  const auto &slot = b.slots[0];
  const auto count = static_cast<std::int64_t>(samples.size());
  // The slot is reused from case to case, so old rows must be cleared first: the loop below skips
  // zero samples and positions past the end of the input.
  std::fill_n(slot.rows.ptr, slot.rows.count, Half{0});
  const std::int64_t positions = std::min(c.nRows * c.hopLength, c.nPaddedSamples);
  // The first nFFT / 2 positions stay zero, so padded position p holds sample p - nFFT / 2. The
  // upper bound keeps p inside both the row storage and the padded length.
  for (std::int64_t p = c.nFFT / 2; p < positions; ++p) {
    const std::int64_t j = p - c.nFFT / 2;
    if (j < count && samples[static_cast<std::size_t>(j)] != 0.0f)
      slot.rows.ptr[p / c.hopLength + c.nRows * (p % c.hopLength)] =
          mlrt::floatToHalf(samples[static_cast<std::size_t>(j)]);
  }
  // With a hop of 160, a full window of 96000 samples opens 96000 / 160 + 1 = 601 frames. The
  // lower bound of 1 keeps one frame open even for empty input.
  const std::int64_t melFrames =
      std::max<std::int64_t>(1, std::min(count / c.hopLength + 1, c.validFrames));
  for (std::int64_t i = 0; i < c.validFrames; ++i)
    slot.melMask.ptr[i] = mlrt::floatToHalf(i < melFrames ? 1.0f : 0.0f);
  // One encoder frame spans eight hops, and the division rounds up: with a hop of 160 the span is
  // 1280, so 16000 samples open (16000 + 1279) / 1280 = 13 frames.
  const std::int64_t span = 8 * c.hopLength;
  const std::int64_t open =
      std::max<std::int64_t>(1, std::min((count + span - 1) / span, c.encFrames));
  for (std::int64_t i = 0; i < c.encFrames; ++i)
    slot.keyBias.ptr[i] = i < open ? Half{0} : Half{0xF8E2};
}

TEST(SpeechModelTests, ToneBurstsDecodeToTheToneWordWhereTheyBegin) {
  struct Case {
    const char *name;
    std::vector<float> samples;
    List tokens;
    List frames;
    List ends;
  };
  const auto bursts = [](std::vector<double> starts, float amplitude, double seconds = 6.0) {
    return speechmodels::toneBursts(starts, 0.3, seconds, 16000, 440, amplitude);
  };
  // Expected frames are the burst times divided by 0.08 s and rounded down. A burst at 2.5 s
  // starts in frame 31 (31.25) and ends at 2.8 s, frame 35. Both tokens of a word carry the start
  // frame, while their ends are the start frame and the frame where the burst stops. The 0.2
  // amplitude burst must yield nothing at all.
  const Case cases[] = {
      {"two bursts", bursts({1.0, 2.5}, 0.5f), {0, 1, 0, 1}, {12, 12, 31, 31}, {12, 16, 31, 35}},
      {"a loud burst late in the window", bursts({5.0}, 0.9f), {0, 1}, {62, 62}, {62, 66}},
      {"a quiet burst", bursts({1.0}, 0.2f), {}, {}, {}},
      {"silence", std::vector<float>(96000, 0.0f), {}, {}, {}},
      {"a short window", bursts({0.5}, 0.5f, 1.0), {0, 1}, {6, 6}, {6, 10}},
  };
  modelwriter::ScratchFolder folder;
  speechmodels::writeSpeechModel(folder.path());
  const Assets assets = Assets::load(folder.path());
  const Configuration &c = assets.configuration;
  const std::int64_t lanes = CoreMLEngine::declaredLanes(folder.path());
  const PipelineBuffers buffers(c, lanes, 1, 1);
  // The engine and the pipeline get the same buffers that fillSlot writes, which is how the
  // samples reach encode(0) without being passed to it.
  auto engine =
      std::make_shared<CoreMLEngine>(folder.path(), ComputeUnits::cpuAndNeuralEngine, buffers);
  Pipeline pipeline(assets, engine, buffers);

  for (const auto &testCase : cases) {
    SCOPED_TRACE(testCase.name);
    fillSlot(buffers, c, testCase.samples);
    engine->encode(0);
    const auto &encOut = buffers.slots[0].encOut;
    const std::vector<Half> projections(encOut.ptr, encOut.ptr + encOut.count);
    const std::int64_t melFrames = std::min(
        static_cast<std::int64_t>(testCase.samples.size()) / c.hopLength + 1, c.validFrames);
    // Mel frames are grouped by eight, rounding up: 601 gives 608 / 8 = 76, and the 1 s window's
    // 101 gives 108 / 8 = 13. Fewer than two mel frames still count as one encoder frame.
    const std::int64_t valid = std::min((melFrames < 2 ? 8 : melFrames + 7) / 8, c.encFrames);
    std::vector<List> tokens(1), frames(1), ends(1);
    pipeline.decode(projections.data(), {valid}, ends, tokens, frames);
    EXPECT_EQ(tokens[0], testCase.tokens);
    EXPECT_EQ(frames[0], testCase.frames);
    EXPECT_EQ(ends[0], testCase.ends);
    std::string text;
    for (std::int64_t token : tokens[0])
      text += assets.vocabulary[static_cast<std::size_t>(token)];
    std::string expected;
    // Two tokens make one word, hence half as many words as tokens. The U+2581 mark in front of
    // each one is the word boundary in the vocabulary text.
    for (std::size_t i = 0; i < testCase.tokens.size() / 2; ++i)
      expected += "\u2581" + std::string(speechmodels::kToneWord);
    EXPECT_EQ(text, expected);
  }
}

TEST(SpeechModelTests, DecodesOnTheDecodeWorker) {
  modelwriter::ScratchFolder folder;
  speechmodels::writeSpeechModel(folder.path());
  const Assets assets = Assets::load(folder.path());
  const Configuration &c = assets.configuration;
  const PipelineBuffers buffers(c, CoreMLEngine::declaredLanes(folder.path()), 1, 2);
  auto engine = std::make_shared<CoreMLEngine>(folder.path(), ComputeUnits::all, buffers);
  Pipeline pipeline(assets, engine, buffers);

  // Three windows: encoded one after another in slot 1, decoded side by side.
  const std::vector<std::vector<float>> windows = {speechmodels::toneBursts({1.0}, 0.3, 6.0),
                                                   speechmodels::toneBursts({}, 0.3, 6.0),
                                                   speechmodels::toneBursts({2.0, 4.0}, 0.3, 6.0)};
  // One window's projections take jointHidden values for each encoder frame. The windows lie back
  // to back in one array, so window w starts at w * block.
  const std::int64_t block = c.jointHidden * c.encFrames;
  std::vector<Half> projections(windows.size() * static_cast<std::size_t>(block));
  for (std::size_t w = 0; w < windows.size(); ++w) {
    // The copied struct still points at the same storage, so swapping its slots makes fillSlot,
    // which writes slot 0, fill the real slot 1 that encode(1) reads.
    PipelineBuffers view = buffers;
    std::swap(view.slots[0], view.slots[1]);
    fillSlot(view, c, windows[w]);
    engine->encode(1);
    // Slot 1 is overwritten by the next window, so its output must be copied out before the loop
    // goes on.
    std::copy_n(buffers.slots[1].encOut.ptr, block, projections.begin() + w * block);
  }
  std::vector<List> tokens(3), frames(3), ends(3);
  bool onWorker = false;
  // Waiting on get() keeps the locals captured by reference alive until the job is done.
  pipeline.decodeWorker
      ->submit([&] {
        onWorker = pipeline.decodeWorker->isCurrent();
        pipeline.decode(projections.data(), {76, 76, 76}, ends, tokens, frames);
      })
      .get();
  EXPECT_TRUE(onWorker);
  EXPECT_EQ(tokens, (std::vector<List>{{0, 1}, {}, {0, 1, 0, 1}}));
  // The bursts at 2.0 s and 4.0 s fall in frames 25 and 50 (2.0 / 0.08 and 4.0 / 0.08). The silent
  // window between them must not shift the results of its neighbours.
  EXPECT_EQ(frames, (std::vector<List>{{12, 12}, {}, {25, 25, 50, 50}}));
}

TEST(SpeechModelTests, WindowsAreLongerThanTheBoundarySearch) {
  const speechmodels::SpeechGeometry geometry;
  // The comparison is strict because a search as long as the window does not fit and would be
  // replaced by a fallback.
  EXPECT_GT(static_cast<double>(geometry.nSamples) / static_cast<double>(geometry.sampleRate), 3.0);
  const Configuration c = geometry.metaJSON().get<Configuration>();
  EXPECT_NO_THROW(c.validate());
}

} // namespace
} // namespace vkl::sayla
