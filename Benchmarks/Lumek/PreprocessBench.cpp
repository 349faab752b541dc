// Resizing a 4032 × 3024 photo the three ways the photo pipeline does (bicubic to 384², grey
// lanczos3 to 768 × 576, bilinear into the 768 letterbox), on one thread and in parallel
// chunks, against Pillow's resize of the same image (single-threaded) in the same run; and the
// peak search and suppression on a 192² face heat map. Compare BM_Resize*/serial with
// BM_Pillow* (ratio target ≤ 1.0) and BM_Resize*/serial with BM_Resize*/parallel (speed-up).
#include "Lumek/Decode.hpp"
#include "Lumek/Preprocess.hpp"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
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

void resize(benchmark::State &state, const Preprocess::Plane &plane, std::int64_t width,
            std::int64_t height, Filter filter) {
  const Chunking chunking = state.range(0) == 0 ? Chunking::serial : Chunking::parallel;
  for (auto _ : state)
    benchmark::DoNotOptimize(Preprocess::resize(plane, width, height, filter, chunking));
  state.SetLabel(chunking == Chunking::serial ? "serial" : "parallel");
}

void BM_ResizeBicubic384(benchmark::State &state) {
  resize(state, photo(), 384, 384, Filter::bicubic);
}
BENCHMARK(BM_ResizeBicubic384)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_ResizeLanczosGrey768x576(benchmark::State &state) {
  resize(state, greyPhoto(), 768, 576, Filter::lanczos3);
}
BENCHMARK(BM_ResizeLanczosGrey768x576)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The letterbox of a 4:3 photo into 768 is a bilinear resize to 768 × 576.
void BM_ResizeBilinearLetterbox768(benchmark::State &state) {
  resize(state, photo(), 768, 576, Filter::bilinear);
}
BENCHMARK(BM_ResizeBilinearLetterbox768)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Pillow resizing the same bytes; reports the median of five runs of its resize alone.
void pillowPeer(benchmark::State &state, const char *mode, const char *file, int width, int height,
                const char *filter) {
  if (std::system("/usr/bin/python3 -c 'import PIL' >/dev/null 2>&1") != 0) {
    state.SkipWithError("python3-pil is not installed (Tools/setup-bench installs it)");
    return;
  }
  photo();
  const std::string script =
      std::string("import time; from PIL import Image; im = Image.frombytes('") + mode + "', (" +
      std::to_string(kWidth) + ", " + std::to_string(kHeight) + "), open('" + file +
      "', 'rb').read()); im.resize((8, 8)); ts = []\nfor _ in range(5):\n t = "
      "time.perf_counter(); im.resize((" +
      std::to_string(width) + ", " + std::to_string(height) + "), Image." + filter +
      "); ts.append(time.perf_counter() - t)\nprint(sorted(ts)[2])";
  for (auto _ : state) {
    FILE *pipe = ::popen(("/usr/bin/python3 -c \"" + script + "\"").c_str(), "r");
    double seconds = 0;
    if (!pipe || std::fscanf(pipe, "%lf", &seconds) != 1) {
      if (pipe)
        ::pclose(pipe);
      state.SkipWithError("the Pillow script failed");
      break;
    }
    ::pclose(pipe);
    state.SetIterationTime(seconds);
  }
}

void BM_PillowBicubic384(benchmark::State &state) {
  pillowPeer(state, "RGB", kRGBFile, 384, 384, "BICUBIC");
}
BENCHMARK(BM_PillowBicubic384)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_PillowLanczosGrey768x576(benchmark::State &state) {
  pillowPeer(state, "L", kGreyFile, 768, 576, "LANCZOS");
}
BENCHMARK(BM_PillowLanczosGrey768x576)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

void BM_PillowBilinearLetterbox768(benchmark::State &state) {
  pillowPeer(state, "RGB", kRGBFile, 768, 576, "BILINEAR");
}
BENCHMARK(BM_PillowBilinearLetterbox768)
    ->UseManualTime()
    ->Iterations(3)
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
