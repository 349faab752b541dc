// Filler type labelling with the tiny label model: 1,000 fillers classified four at a time (the
// labelling step) against one after another, and the compile time of the label model, which each
// typed analysis pays once. Argument: OpenBLAS threads per call, 1, 2 and the CPUs of the process's
// affinity (where four concurrent calls contend for its one thread pool).
#include "BenchPrograms/BenchPrograms.hpp"
#include "Hesko/FillerTypeClassifier.hpp"
#include "Hesko/Labeling.hpp"
#include "LabelModels/LabelModels.hpp"
#include "ModelWriter/ModelWriter.hpp"

#include <benchmark/benchmark.h>
#include <cblas.h>

#include <chrono>
#include <cmath>
#include <numbers>

namespace {

using vkl::Hesko;
using vkl::hesko::FillerTypeClassifier;

constexpr int kFillers = 1000;

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// One 0.4 s tone per second, cycling through the label model's pitches.
struct Recording {
  std::vector<float> samples;
  std::vector<Hesko::Detection> detections;
  Recording() : samples(static_cast<std::size_t>(kFillers) * 16000, 0.0f) {
    const double tones[] = {200, 400, 800, 1600, 3200};
    for (int k = 0; k < kFillers; ++k) {
      const double hz = tones[k % 5];
      for (int n = 0; n < 6400; ++n)
        samples[static_cast<std::size_t>(k * 16000 + 4800 + n)] =
            0.4f * static_cast<float>(std::sin(2 * std::numbers::pi * hz * n / 16000.0));
      detections.push_back({k + 0.3, k + 0.7, 0.9, std::nullopt});
    }
  }
};

void BM_LabelThousandFillers(benchmark::State &state) {
  vkl::modelwriter::ScratchFolder scratch;
  vkl::testsupport::writeTinyLabelModel(scratch / "HeskoLabel.mlmodel");
  const Recording recording;
  const int previousThreads = openblas_get_num_threads();
  openblas_set_num_threads(static_cast<int>(state.range(0)));
  double compile = 0, four = 0, one = 0;
  std::size_t typed = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    const FillerTypeClassifier classifier(scratch / "HeskoLabel.mlmodel", {});
    compile = secondsSince(start);

    start = std::chrono::steady_clock::now();
    const auto labelled = vkl::hesko::labelDetections(
        recording.detections, recording.samples,
        [&](std::span<const float> clip, int rate) { return classifier.bestLabel(clip, rate); });
    four = secondsSince(start);
    typed = 0;
    for (const auto &d : labelled)
      typed += d.type.has_value();

    start = std::chrono::steady_clock::now();
    for (const auto &d : recording.detections)
      benchmark::DoNotOptimize(
          classifier.bestLabel(vkl::hesko::clipAround(d, recording.samples), 16000));
    one = secondsSince(start);
  }
  openblas_set_num_threads(previousThreads);
  state.counters["compile_ms"] = compile * 1e3;
  state.counters["four_total_s"] = four;
  state.counters["four_per_filler_ms"] = four * 1e3 / kFillers;
  state.counters["one_per_filler_ms"] = one * 1e3 / kFillers;
  state.counters["gain"] = one / four;
  state.counters["typed"] = static_cast<double>(typed); // 600 expected: uh, um, hmm of 1,000
}
BENCHMARK(BM_LabelThousandFillers)
    ->Apply(vkl::bench::addThreadRows)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

} // namespace
