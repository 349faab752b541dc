// Near-duplicate grouping and similarity search over 5,000 analyses with 512-value embeddings,
// against numpy computing the same dot products. Compare each operation with its peer:
// duplicates with times ↔ NumpyNeighbourDots, duplicates without times ↔ NumpyAllPairDots,
// similar ↔ NumpyQueryDots.
#include "Lumek/PhotoSet.hpp"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>

namespace {

constexpr int kPhotos = 5000;
constexpr int kDimensions = 512;
constexpr double kSecondsApart = 2;
// With a 10 s window and photos 2 s apart each anchor compares the next five.
constexpr int kNeighbours = 5;
const char *kEmbeddings = "/tmp/vkl-lumek-bench.f32";

const std::vector<vkl::lumek::Analysis> &analyses() {
  static const std::vector<vkl::lumek::Analysis> all = [] {
    std::mt19937 random(42);
    std::normal_distribution<float> normal;
    std::vector<vkl::lumek::Analysis> list(kPhotos);
    std::ofstream raw(kEmbeddings, std::ios::binary);
    for (auto &analysis : list) {
      std::vector<float> embedding(kDimensions);
      double norm = 0;
      for (float &value : embedding) {
        value = normal(random);
        norm += static_cast<double>(value) * value;
      }
      for (float &value : embedding)
        value = static_cast<float>(value / std::sqrt(norm));
      raw.write(reinterpret_cast<const char *>(embedding.data()),
                static_cast<std::streamsize>(embedding.size() * sizeof(float)));
      analysis.model = "lumek";
      analysis.embedding = std::move(embedding);
      analysis.duplicates = vkl::lumek::DuplicateRule{0.9, 10, 3};
    }
    return list;
  }();
  return all;
}

void BM_DuplicatesWithTimes(benchmark::State &state) {
  std::vector<std::optional<double>> times;
  for (int i = 0; i < kPhotos; ++i)
    times.push_back(i * kSecondsApart);
  analyses();
  for (auto _ : state)
    benchmark::DoNotOptimize(vkl::lumek::duplicates(analyses(), times));
}
BENCHMARK(BM_DuplicatesWithTimes)->Unit(benchmark::kMillisecond);

void BM_DuplicatesWithoutTimes(benchmark::State &state) {
  analyses();
  for (auto _ : state)
    benchmark::DoNotOptimize(vkl::lumek::duplicates(analyses()));
}
BENCHMARK(BM_DuplicatesWithoutTimes)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_Similar(benchmark::State &state) {
  analyses();
  for (auto _ : state)
    benchmark::DoNotOptimize(vkl::lumek::similar(analyses()[0], analyses(), kPhotos));
}
BENCHMARK(BM_Similar)->Unit(benchmark::kMillisecond);

// Runs `body` (numpy code over the float32 matrix `e`) and reports the seconds it took.
void numpyPeer(benchmark::State &state, const std::string &body) {
  if (std::system("/usr/bin/python3 -c 'import numpy' >/dev/null 2>&1") != 0) {
    state.SkipWithError("python3-numpy is not installed (Tools/setup-bench installs it)");
    return;
  }
  analyses();
  const std::string script = "import time, numpy as np; e = np.fromfile('" +
                             std::string(kEmbeddings) + "', dtype=np.float32).reshape(" +
                             std::to_string(kPhotos) + ", " + std::to_string(kDimensions) +
                             "); t = time.perf_counter(); " + body +
                             "; print(time.perf_counter() - t)";
  for (auto _ : state) {
    FILE *pipe = ::popen(("/usr/bin/python3 -c \"" + script + "\"").c_str(), "r");
    double seconds = 0;
    if (!pipe || std::fscanf(pipe, "%lf", &seconds) != 1) {
      if (pipe)
        ::pclose(pipe);
      state.SkipWithError("the numpy script failed");
      break;
    }
    ::pclose(pipe);
    state.SetIterationTime(seconds);
  }
}

void BM_NumpyNeighbourDots(benchmark::State &state) {
  numpyPeer(state, "[np.einsum('ij,ij->i', e[:-k], e[k:]) for k in range(1, " +
                       std::to_string(kNeighbours + 1) + ")]");
}
BENCHMARK(BM_NumpyNeighbourDots)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_NumpyAllPairDots(benchmark::State &state) { numpyPeer(state, "e @ e.T"); }
BENCHMARK(BM_NumpyAllPairDots)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_NumpyQueryDots(benchmark::State &state) {
  numpyPeer(state, "np.argsort(-(e @ e[0]), kind='stable')");
}
BENCHMARK(BM_NumpyQueryDots)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
