// Resizing a 4032 × 3024 photo the three ways the photo pipeline does (bicubic to 384², grey
// lanczos3 to 768 × 576, bilinear into the 768 letterbox), against Pillow's resize of the same
// image, a round of Pillow's (warm, in one process) after each round of ours; and the peak search
// and suppression on a 192² face heat map. Argument: threads. One runs our serial resize; more
// run the parallel chunks on that many CPUs of the affinity mask. Pillow resizes on one thread
// whatever the row, so only the one-thread row compares equal work per thread (target ratio
// ≤ 1.0); the others show the speed-up.
#include "BenchPrograms/BenchPrograms.hpp"
#include "Lumek/Decode.hpp"
#include "Lumek/Preprocess.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <random>
#include <string>

namespace {

using vkl::lumek::Decode;
using vkl::lumek::Preprocess;
using Filter = Preprocess::Filter;
using Chunking = Preprocess::Chunking;

constexpr std::int64_t kWidth = 4032;
constexpr std::int64_t kHeight = 3024;
const char *kRGBFile = "/tmp/vkl-lumek-resize-bench.rgb";
const char *kGreyFile = "/tmp/vkl-lumek-resize-bench.grey";

// A photo-like picture: smooth gradients with noise, so no filter meets long flat runs.
const Preprocess::Plane &photo() {
  static const Preprocess::Plane plane = [] {
    std::mt19937 random(7);
    std::uniform_int_distribution<int> noise(-12, 12);
    Preprocess::Plane p{kWidth, kHeight, 3, {}};
    p.bytes.reserve(static_cast<std::size_t>(kWidth * kHeight * 3));
    for (std::int64_t y = 0; y < kHeight; ++y)
      for (std::int64_t x = 0; x < kWidth; ++x)
        for (std::int64_t k = 0; k < 3; ++k) {
          const double base = 128 + 100 * std::sin(static_cast<double>(x * (k + 1)) / 300.0 +
                                                   static_cast<double>(y) / 200.0);
          p.bytes.push_back(static_cast<std::uint8_t>(
              std::clamp(static_cast<int>(base) + noise(random), 0, 255)));
        }
    std::ofstream(kRGBFile, std::ios::binary)
        .write(reinterpret_cast<const char *>(p.bytes.data()),
               static_cast<std::streamsize>(p.bytes.size()));
    const Preprocess::Plane grey = Preprocess::gray(p);
    std::ofstream(kGreyFile, std::ios::binary)
        .write(reinterpret_cast<const char *>(grey.bytes.data()),
               static_cast<std::streamsize>(grey.bytes.size()));
    return p;
  }();
  return plane;
}

const Preprocess::Plane &greyPhoto() {
  static const Preprocess::Plane grey = Preprocess::gray(photo());
  return grey;
}

void resizeAgainstPillow(benchmark::State &state, const Preprocess::Plane &plane,
                         std::int64_t width, std::int64_t height, Filter filter, const char *mode,
                         const char *file, const char *pillowFilter) {
  const int threads = static_cast<int>(state.range(0));
  const Chunking chunking = threads == 1 ? Chunking::serial : Chunking::parallel;
  photo();
  std::optional<vkl::bench::CoreLimit> limit;
  if (threads > 1)
    limit.emplace(threads);
  const std::optional<std::string> python = vkl::bench::debianPython();
  const bool havePillow =
      python && std::system((*python + " -c 'import PIL' >/dev/null 2>&1").c_str()) == 0;
  std::optional<vkl::bench::PeerProcess> pillow;
  if (havePillow) {
    const std::string script =
        std::string("import sys, time\nfrom PIL import Image\nim = Image.frombytes('") + mode +
        "', (" + std::to_string(kWidth) + ", " + std::to_string(kHeight) + "), open('" + file +
        "', 'rb').read())\nim.resize((8, 8))\nfor _ in sys.stdin:\n    t = time.perf_counter()\n"
        "    im.resize((" +
        std::to_string(width) + ", " + std::to_string(height) + "), Image." + pillowFilter +
        ")\n    print(time.perf_counter() - t, flush=True)\n";
    pillow.emplace(std::vector<std::string>{*python, "-c", script});
  }
  vkl::bench::RoundPairs pairs;
  bool pillowFailed = false;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(Preprocess::resize(plane, width, height, filter, chunking));
    const double ours =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (pillow && !pillowFailed) {
      const std::optional<std::string> answer = pillow->round();
      const std::optional<double> theirs =
          answer ? vkl::bench::answerSeconds(*answer) : std::nullopt;
      if (theirs)
        pairs.add(ours, *theirs);
      pillowFailed = !theirs;
    }
    state.SetIterationTime(ours);
  }
  state.counters["threads"] = threads;
  if (!havePillow)
    state.SetLabel("python3-pil is not installed (Tools/setup-bench installs it): no ratio");
  else if (pillowFailed)
    state.SetLabel("the Pillow script failed: no ratio");
  else
    pairs.report(state, "ratio_to_pillow", vkl::bench::RoundPairs::Ratio::oursOverPeer);
}

void BM_ResizeBicubic384(benchmark::State &state) {
  resizeAgainstPillow(state, photo(), 384, 384, Filter::bicubic, "RGB", kRGBFile, "BICUBIC");
}
BENCHMARK(BM_ResizeBicubic384)
    ->Apply(vkl::bench::addThreadRows)
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

void BM_ResizeLanczosGrey768x576(benchmark::State &state) {
  resizeAgainstPillow(state, greyPhoto(), 768, 576, Filter::lanczos3, "L", kGreyFile, "LANCZOS");
}
BENCHMARK(BM_ResizeLanczosGrey768x576)
    ->Apply(vkl::bench::addThreadRows)
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

// The letterbox of a 4:3 photo into 768 is a bilinear resize to 768 × 576.
void BM_ResizeBilinearLetterbox768(benchmark::State &state) {
  resizeAgainstPillow(state, photo(), 768, 576, Filter::bilinear, "RGB", kRGBFile, "BILINEAR");
}
BENCHMARK(BM_ResizeBilinearLetterbox768)
    ->Apply(vkl::bench::addThreadRows)
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

// A face heat map of the 192² grid: low noise with a few dozen warm blobs.
const std::vector<float> &heatmap() {
  static const std::vector<float> heat = [] {
    constexpr int side = 192;
    std::mt19937 random(3);
    std::uniform_real_distribution<float> noise(-6, -4);
    std::uniform_int_distribution<int> place(4, side - 5);
    std::vector<float> h(side * side);
    for (float &v : h)
      v = noise(random);
    for (int blob = 0; blob < 40; ++blob) {
      const int cx = place(random), cy = place(random);
      for (int y = cy - 3; y <= cy + 3; ++y)
        for (int x = cx - 3; x <= cx + 3; ++x)
          h[y * side + x] = std::max(
              h[y * side + x], 4.0f - static_cast<float>(std::abs(x - cx) + std::abs(y - cy)));
    }
    return h;
  }();
  return heat;
}

void BM_FacePeaks192(benchmark::State &state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(Decode::peaks(heatmap(), 1, 192, 192, Decode::kFacePeaks, 0.05));
}
BENCHMARK(BM_FacePeaks192)->Unit(benchmark::kMicrosecond);

void BM_FaceSuppression192(benchmark::State &state) {
  const std::vector<float> size(2 * 192 * 192, std::log(10.0f));
  const std::vector<float> offset(2 * 192 * 192, 0.5f);
  const std::vector<float> landmarks(10 * 192 * 192, 0.1f);
  const auto candidates = Decode::faces(heatmap(), size, offset, landmarks, 192, 192, 4);
  state.counters["candidates"] = static_cast<double>(candidates.size());
  for (auto _ : state)
    benchmark::DoNotOptimize(Decode::nms(candidates, 0.4, std::nullopt, 0.5));
}
BENCHMARK(BM_FaceSuppression192)->Unit(benchmark::kMicrosecond);

} // namespace
