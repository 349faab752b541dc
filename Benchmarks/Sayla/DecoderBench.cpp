// Decoding cost of the tiny speech model: one step with few busy lanes on a narrow variant against
// the full-width step, and whole windows decoded side by side.
#include "MLRuntime/Float16.hpp"
#include "ModelWriter/ModelWriter.hpp"
#include "Sayla/CoreMLEngine.hpp"
#include "Sayla/Pipeline.hpp"
#include "SpeechModels/SpeechModels.hpp"

#include <benchmark/benchmark.h>

namespace {

using namespace vkl::sayla;

struct Loaded {
  // The order matters: the model must be on disk before the assets are read, and the buffers take
  // their geometry from those assets before the engine and pipeline are built on them.
  explicit Loaded(std::vector<std::int64_t> narrowLanes, std::int64_t lanes = 8) {
    vkl::speechmodels::SpeechModelOptions options;
    options.lanes = lanes;
    options.narrowLanes = std::move(narrowLanes);
    vkl::speechmodels::writeSpeechModel(folder.path(), options);
    assets = Assets::load(folder.path());
    buffers = std::make_unique<PipelineBuffers>(assets.configuration, lanes, 1, 1);
    engine = std::make_shared<CoreMLEngine>(folder.path(), vkl::ComputeUnits::cpuOnly, *buffers);
    pipeline = std::make_unique<Pipeline>(assets, engine, *buffers);
  }
  // Declared first, so destroyed last: the pipeline, engine and buffers are gone before the
  // folder.
  vkl::modelwriter::ScratchFolder folder;
  Assets assets;
  std::unique_ptr<PipelineBuffers> buffers;
  std::shared_ptr<CoreMLEngine> engine;
  std::unique_ptr<Pipeline> pipeline;
};

// One decode step with `busy` lanes: narrow when a variant fits, else the full width.
void BM_DecodeStep(benchmark::State &state) {
  const bool narrow = state.range(1) != 0;
  Loaded loaded(narrow ? std::vector<std::int64_t>{1, 2, 4} : std::vector<std::int64_t>{});
  std::vector<std::int64_t> active(static_cast<std::size_t>(state.range(0)));
  std::iota(active.begin(), active.end(), 0);
  const auto &b = *loaded.buffers;
  for (auto _ : state) {
    if (!loaded.engine->runNarrow(b.embed, b.hIn, b.cIn, b.encStep, b.logitsOut, b.hOut, b.cOut,
                                  active))
      loaded.engine->runFullStep();
  }
  state.SetLabel(narrow ? "narrow variants" : "full width only");
}
// Each pair is the busy lanes and a switch for narrow variants. Eight busy lanes exceed the widest
// variant, 4, so the last row shows the full step with variants loaded.
BENCHMARK(BM_DecodeStep)->Args({1, 1})->Args({1, 0})->Args({4, 1})->Args({4, 0})->Args({8, 1});

// Sixteen 6-second windows with a tone burst every second, decoded on 8 lanes.
void BM_DecodeWindows(benchmark::State &state) {
  Loaded loaded({1, 2, 4});
  const Configuration &c = loaded.assets.configuration;
  const std::int64_t windows = 16;
  // Values lie row by row within a window: row r, frame f is at w * block + r * encFrames + f.
  const std::int64_t block = c.jointHidden * c.encFrames;
  std::vector<Half> projections(static_cast<std::size_t>(windows * block), 0);
  for (std::int64_t w = 0; w < windows; ++w)
    for (std::int64_t f = 0; f < c.encFrames; ++f) {
      projections[static_cast<std::size_t>(w * block + f)] = vkl::mlrt::floatToHalf(1.0f);
      // Row 0 is 1 in every frame; row 1 is 1 only at frames 3, 15, 27 and so on.
      if (f % 12 == 3)
        projections[static_cast<std::size_t>(w * block + c.encFrames + f)] =
            vkl::mlrt::floatToHalf(1.0f);
    }
  const std::vector<std::int64_t> valids(static_cast<std::size_t>(windows), c.encFrames);
  std::int64_t tokenCount = 0;
  for (auto _ : state) {
    std::vector<std::vector<std::int64_t>> tokens(windows), frames(windows), ends(windows);
    loaded.pipeline->decode(projections.data(), valids, ends, tokens, frames);
    // Reset each time so that the counter holds one run's tokens, not a sum that grows with the
    // iterations.
    tokenCount = 0;
    for (const auto &list : tokens)
      tokenCount += static_cast<std::int64_t>(list.size());
  }
  state.counters["tokens"] = static_cast<double>(tokenCount);
  // The flag multiplies the audio seconds of one iteration by the iterations and divides by the
  // time. Sixteen windows of 6 s make 96, so 0.5 s per iteration would give 192.
  state.counters["audio_s_per_s"] = benchmark::Counter(
      static_cast<double>(windows * c.nSamples) / static_cast<double>(c.sampleRate),
      benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_DecodeWindows)->Unit(benchmark::kMillisecond);

} // namespace
BENCHMARK_MAIN();
