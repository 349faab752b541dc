// Taking 100 frames of a ten-minute 1080p file as the photo runner samples a video (at most 1280
// pixels a side, 0.25 s of tolerance), against the ffmpeg program in the same run: once seeking
// for each frame, once in a single pass that keeps one frame in six seconds.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include "AudioFixtures/Media.hpp"
#include "BenchPrograms/BenchPrograms.hpp"
#include "VelkorMedia/VideoFrames.hpp"

namespace {

constexpr double kSourceSeconds = 600;
constexpr int kFrames = 100;
constexpr double kSide = 1280;
constexpr double kTolerance = 0.25;

double seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// The sample times of the runner's default interval on a ten-minute video: 3, 9 … 597 s.
std::vector<double> sampleTimes() {
  std::vector<double> times;
  const double step = kSourceSeconds / kFrames;
  for (int k = 0; k < kFrames; ++k)
    times.push_back(std::fma(k, step, step / 2));
  return times;
}

void BM_HundredFramesVsFFmpeg(benchmark::State &state) {
  const std::string &source = vkl::bench::tenMinutes1080p();
  const auto ffmpeg = vkl::bench::findOnPath("ffmpeg");
  const std::vector<double> times = sampleTimes();
  double oursSeconds = 0, seekSeconds = 0, passSeconds = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    vkl::VideoFrames frames(source, kSide, kTolerance);
    std::size_t bytes = 0;
    for (const double t : times)
      bytes += frames.frame(t).rgba.size();
    benchmark::DoNotOptimize(bytes);
    oursSeconds += seconds(std::chrono::steady_clock::now() - t0);
    if (!ffmpeg)
      continue;
    const auto t1 = std::chrono::steady_clock::now();
    for (const double t : times)
      vkl::bench::runQuietly(*ffmpeg, {"-nostdin", "-v", "quiet", "-ss", std::to_string(t), "-i",
                                       source, "-frames:v", "1", "-vf", "scale=1280:-2", "-f",
                                       "rawvideo", "-pix_fmt", "rgba", "-y", "/dev/null"});
    seekSeconds += seconds(std::chrono::steady_clock::now() - t1);
    const auto t2 = std::chrono::steady_clock::now();
    vkl::bench::runQuietly(*ffmpeg,
                           {"-nostdin", "-v", "quiet", "-i", source, "-vf", "fps=1/6,scale=1280:-2",
                            "-f", "rawvideo", "-pix_fmt", "rgba", "-y", "/dev/null"});
    passSeconds += seconds(std::chrono::steady_clock::now() - t2);
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["oursSeconds"] = oursSeconds / n;
  if (ffmpeg) {
    state.counters["ffmpegSeekSeconds"] = seekSeconds / n;
    state.counters["ffmpegPassSeconds"] = passSeconds / n;
    state.counters["ratioToSeeks"] = oursSeconds / seekSeconds;
    state.counters["ratioToPass"] = oursSeconds / passSeconds;
  } else {
    state.SetLabel("ffmpeg not on PATH: peers skipped (Tools/setup-bench installs it)");
  }
}
BENCHMARK(BM_HundredFramesVsFFmpeg)->Unit(benchmark::kSecond)->Iterations(2);

} // namespace
