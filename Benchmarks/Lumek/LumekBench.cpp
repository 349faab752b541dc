// Near-duplicate grouping and similarity search over 5,000 analyses with 512-value embeddings,
// each against numpy computing the same dot products, a round of numpy's (warm, in one process)
// after each round of ours: duplicates with times against the neighbour dots, duplicates without
// times against all pair dots, similar against the query dots. Ours runs on one thread; numpy's
// BLAS gets each thread row's count.
#include "BenchPrograms/BenchPrograms.hpp"
#include "Lumek/PhotoSet.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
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

// Times `ours` and then `body` (numpy code over the float32 matrix `e`) in the peer, round by
// round.
void againstNumpy(benchmark::State &state, const std::function<void()> &ours,
                  const std::string &body) {
  const int threads = static_cast<int>(state.range(0));
  const std::optional<std::string> python = vkl::bench::debianPython();
  if (!python || std::system((*python + " -c 'import numpy' >/dev/null 2>&1").c_str()) != 0) {
    state.SkipWithError("python3-numpy is not installed (Tools/setup-bench installs it)");
    return;
  }
  analyses();
  vkl::bench::setPeerThreads(threads);
  const std::string script = "import sys, time, numpy as np\n"
                             "e = np.fromfile('" +
                             std::string(kEmbeddings) + "', dtype=np.float32).reshape(" +
                             std::to_string(kPhotos) + ", " + std::to_string(kDimensions) +
                             ")\n"
                             "for _ in sys.stdin:\n"
                             "    t = time.perf_counter()\n"
                             "    " +
                             body +
                             "\n"
                             "    print(time.perf_counter() - t, flush=True)\n";
  vkl::bench::PeerProcess peer({*python, "-c", script});
  vkl::bench::RoundPairs pairs;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    ours();
    const double oursSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const std::optional<std::string> answer = peer.round();
    const std::optional<double> theirs = answer ? vkl::bench::answerSeconds(*answer) : std::nullopt;
    if (!theirs) {
      state.SkipWithError("the numpy script failed");
      break;
    }
    pairs.add(oursSeconds, *theirs);
    state.SetIterationTime(oursSeconds);
  }
  pairs.report(state, "ratio", vkl::bench::RoundPairs::Ratio::oursOverPeer);
  state.counters["numpy_threads"] = threads;
}

void BM_DuplicatesWithTimesVsNeighbourDots(benchmark::State &state) {
  std::vector<std::optional<double>> times;
  for (int i = 0; i < kPhotos; ++i)
    times.push_back(i * kSecondsApart);
  againstNumpy(
      state, [&] { benchmark::DoNotOptimize(vkl::lumek::duplicates(analyses(), times)); },
      "[np.einsum('ij,ij->i', e[:-k], e[k:]) for k in range(1, " + std::to_string(kNeighbours + 1) +
          ")]");
}
BENCHMARK(BM_DuplicatesWithTimesVsNeighbourDots)
    ->Apply(vkl::bench::addThreadRows)
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

void BM_DuplicatesWithoutTimesVsAllPairDots(benchmark::State &state) {
  againstNumpy(
      state, [] { benchmark::DoNotOptimize(vkl::lumek::duplicates(analyses())); }, "e @ e.T");
}
BENCHMARK(BM_DuplicatesWithoutTimesVsAllPairDots)
    ->Apply(vkl::bench::addThreadRows)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

void BM_SimilarVsQueryDots(benchmark::State &state) {
  againstNumpy(
      state,
      [] { benchmark::DoNotOptimize(vkl::lumek::similar(analyses()[0], analyses(), kPhotos)); },
      "np.argsort(-(e @ e[0]), kind='stable')");
}
BENCHMARK(BM_SimilarVsQueryDots)
    ->Apply(vkl::bench::addThreadRows)
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
