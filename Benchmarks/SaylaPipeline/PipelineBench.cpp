// Windowed transcription of ten minutes of tone bursts with the tiny speech model: the real-time
// factor, the share of the time in which encoding and decoding run at once, and the pipeline's
// own cost per audio second (the same run over models whose predictions do nothing). The
// transcription's argument is the CPUs of the affinity mask it gets and the BLAS threads it uses.
#include "BenchPrograms/BenchPrograms.hpp"
#include "MLRuntime/Float16.hpp"
#include "ModelWriter/ModelWriter.hpp"
#include "Sayla/AudioStream.hpp"
#include "Sayla/CompiledModel.hpp"
#include "Sayla/CoreMLEngine.hpp"
#include "Sayla/Pipeline.hpp"
#include "Sayla/SaylaModel.hpp"
#include "Sayla/Transcription.hpp"
#include "SpeechModels/SpeechModels.hpp"

#include <benchmark/benchmark.h>
#include <cblas.h>

#include <algorithm>
#include <chrono>
#include <mutex>

namespace {

using namespace vkl::sayla;
namespace mlrt = vkl::mlrt;
using Clock = std::chrono::steady_clock;

constexpr double kAudioSeconds = 600;

enum class Kind { encode, decode };

struct Interval {
  Kind kind;
  Clock::time_point begin, end;
};

// Records when predictions run; a hollow model skips the prediction itself.
class TimedModel final : public CompiledModel {
public:
  // The lock, log and geometry are held by reference, so their owners must outlive the model.
  TimedModel(std::shared_ptr<const CompiledModel> inner, Kind kind, bool hollow, std::mutex &lock,
             std::vector<Interval> &log, const Configuration &geometry)
      : inner_(std::move(inner)), kind_(kind), hollow_(hollow), lock_(lock), log_(log),
        geometry_(geometry) {}
  const mlrt::ModelDescription &description() const override { return inner_->description(); }
  const mlrt::ModelConfiguration &configuration() const override { return inner_->configuration(); }

protected:
  void run(const mlrt::FeatureDictionary &inputs,
           const mlrt::PredictionOptions &options) const override {
    const auto begin = Clock::now();
    // A hollow encode writes nothing, but a hollow decode must still fill the logits, since the
    // decoder needs them to advance.
    if (!hollow_)
      inner_->predict(inputs, options);
    else if (kind_ == Kind::decode)
      blankEverywhere(options);
    // Taken only after the prediction, so that encode and decode can overlap; held earlier, it
    // would serialise them and the measured overlap would vanish.
    const std::lock_guard guard(lock_);
    log_.push_back({kind_, begin, Clock::now()});
  }

private:
  // Blank with the longest duration on every lane and frame, so the hollow decoder moves on.
  void blankEverywhere(const mlrt::PredictionOptions &options) const {
    auto logits = options.outputBackings.at("logits");
    auto *out = static_cast<Half *>(logits.dataPointer());
    const std::int64_t K = geometry_.jointWidth(), W = geometry_.decodeWidth;
    const std::int64_t lanes = logits.shape().front();
    // Clears whatever the backing held, so that the two classes set below are the largest in their
    // lane.
    std::fill_n(out, lanes * K * W, Half{0});
    for (std::int64_t lane = 0; lane < lanes; ++lane)
      for (std::int64_t k = 0; k < W; ++k) {
        // Logits lie as lane, class, frame. With K = 10 and W = 4, lane 1's last class starts at
        // (10 + 9) * 4 = 76.
        out[(lane * K + geometry_.blankIdx) * W + k] = mlrt::floatToHalf(1);
        out[(lane * K + K - 1) * W + k] = mlrt::floatToHalf(1);
      }
  }

  std::shared_ptr<const CompiledModel> inner_;
  Kind kind_;
  bool hollow_;
  std::mutex &lock_;
  std::vector<Interval> &log_;
  const Configuration &geometry_;
};

class TimedLoader final : public ModelLoader {
public:
  TimedLoader(bool hollow, const Configuration &geometry) : hollow_(hollow), geometry_(geometry) {}
  std::shared_ptr<const CompiledModel>
  load(const std::filesystem::path &folder,
       const mlrt::ModelConfiguration &configuration) const override {
    // The real model is loaded for hollow runs too, because TimedModel takes its description and
    // configuration from it.
    auto model = ModelLoader::runtime()->load(folder, configuration);
    const std::string file = folder.filename().string();
    const Kind kind = file == vkl::SaylaModel::decodeStep ? Kind::decode : Kind::encode;
    return std::make_shared<TimedModel>(model, kind, hollow_, lock, log, geometry_);
  }
  // Mutable because load is const, yet the models it makes write to both.
  mutable std::mutex lock;
  mutable std::vector<Interval> log;

private:
  bool hollow_;
  const Configuration &geometry_;
};

struct Setup {
  explicit Setup(bool hollow) {
    vkl::speechmodels::writeSpeechModel(folder.path());
    Assets assets = Assets::load(folder.path());
    // Copied into the member before the assets are moved away. The loader and its models keep a
    // reference to this copy, so the member is declared ahead of them and destroyed after them.
    geometry = assets.configuration;
    loader = std::make_shared<TimedLoader>(hollow, geometry);
    const PipelineBuffers buffers(geometry, CoreMLEngine::declaredLanes(folder.path()), 1,
                                  CoreMLEngine::encodeDepthForLoad());
    auto engine = std::make_shared<CoreMLEngine>(
        folder.path(), vkl::ComputeUnits::cpuAndNeuralEngine, buffers, loader);
    pipeline = std::make_unique<Pipeline>(std::move(assets), engine, buffers);
    // Bursts start at 0.5, 1.5 and so on up to 598.5 s: 599 of them, each 0.3 s long.
    std::vector<double> starts;
    for (double t = 0.5; t < kAudioSeconds - 1; t += 1.0)
      starts.push_back(t);
    samples = vkl::speechmodels::toneBursts(starts, 0.3, kAudioSeconds);
  }
  vkl::modelwriter::ScratchFolder folder;
  Configuration geometry;
  // Owns the lock and log that the models write to, so it is declared before the pipeline and
  // destroyed after it.
  std::shared_ptr<TimedLoader> loader;
  std::unique_ptr<Pipeline> pipeline;
  std::vector<float> samples;
};

// Seconds of [begin, end) during which at least one encode and one decode prediction run.
double overlapSeconds(std::vector<Interval> log) {
  // A sweep over start and end edges: the code's size tells encode (1) from decode (2), its sign
  // start from end.
  std::vector<std::pair<Clock::time_point, int>> edges;
  for (const auto &i : log) {
    const int code = i.kind == Kind::encode ? 1 : 2;
    edges.push_back({i.begin, code});
    edges.push_back({i.end, -code});
  }
  // Ties need no special care: the stretch between equal times is zero.
  std::sort(edges.begin(), edges.end());
  int encodes = 0, decodes = 0;
  double both = 0;
  Clock::time_point last{};
  for (const auto &[at, code] : edges) {
    // Counts the stretch before this edge, so it must come ahead of the update. Encode from 0 to 5
    // s and decode from 3 to 8 s add 5 - 3 = 2 s.
    if (encodes > 0 && decodes > 0)
      both += std::chrono::duration<double>(at - last).count();
    last = at;
    (std::abs(code) == 1 ? encodes : decodes) += code > 0 ? 1 : -1;
  }
  return both;
}

void TranscribeTenMinutes(benchmark::State &state) {
  const int threads = static_cast<int>(state.range(0));
  const vkl::bench::CoreLimit limit(threads);
  openblas_set_num_threads(threads);
  // Built outside the loop, so that writing and loading the model stay out of the times.
  Setup setup(false);
  double wall = 0, both = 0, predicting = 0;
  std::size_t words = 0;
  for (auto _ : state) {
    // Without this, earlier runs' intervals would be counted again in both sums.
    setup.loader->log.clear();
    vkl::sayla::ArrayAudioStream stream(setup.samples);
    const auto begin = Clock::now();
    const auto output = runPipeline(*setup.pipeline, stream);
    wall += std::chrono::duration<double>(Clock::now() - begin).count();
    words = output.words.size();
    both += overlapSeconds(setup.loader->log);
    // Concurrent predictions each add their full length, so this sum can exceed the wall time.
    for (const auto &i : setup.loader->log)
      predicting += std::chrono::duration<double>(i.end - i.begin).count();
  }
  const double runs = static_cast<double>(state.iterations());
  // Two runs taking 30 s in all give 600 * 2 / 30 = 40.
  state.counters["realtimeFactor"] = kAudioSeconds * runs / wall;
  state.counters["encodeDecodeOverlap"] = both / wall;
  state.counters["words"] = static_cast<double>(words);
  state.counters["predictionSecondsPerRun"] = predicting / runs;
  state.counters["threads"] = threads;
}
// Real time is reported because the main thread's CPU time would miss work done on other threads.
BENCHMARK(TranscribeTenMinutes)
    ->Apply(vkl::bench::addThreadRows)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->UseRealTime();

void PipelineOverheadPerAudioSecond(benchmark::State &state) {
  // With hollow models, the measured time is the pipeline's own work plus the blank filling and
  // the logging of intervals.
  Setup setup(true);
  double wall = 0;
  for (auto _ : state) {
    vkl::sayla::ArrayAudioStream stream(setup.samples);
    const auto begin = Clock::now();
    benchmark::DoNotOptimize(runPipeline(*setup.pipeline, stream));
    wall += std::chrono::duration<double>(Clock::now() - begin).count();
  }
  // Three runs taking 0.9 s in all give 0.9 * 1e6 / (600 * 3) = 500.
  state.counters["overheadMicrosecondsPerAudioSecond"] =
      wall * 1e6 / (kAudioSeconds * static_cast<double>(state.iterations()));
}
BENCHMARK(PipelineOverheadPerAudioSecond)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

} // namespace

BENCHMARK_MAIN();
