// Taking 100 frames of a ten-minute 1080p file as the photo runner samples a video (at most 1280
// pixels a side, 0.25 s of tolerance), against the ffmpeg program in the same run: once seeking
// for each frame, once in a single pass that keeps one frame in six seconds; ours first in each
// round. The argument is the CPUs of the affinity mask that both sides' decoders get.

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
  const vkl::bench::CoreLimit limit(static_cast<int>(state.range(0)));
  vkl::bench::RoundPairs seeks, pass;
  double oursSeconds = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    vkl::VideoFrames frames(source, kSide, kTolerance);
    std::size_t bytes = 0;
    for (const double t : times)
      bytes += frames.frame(t).rgba.size();
    benchmark::DoNotOptimize(bytes);
    const double ours = seconds(std::chrono::steady_clock::now() - t0);
    oursSeconds += ours;
    if (!ffmpeg)
      continue;
    const auto t1 = std::chrono::steady_clock::now();
    for (const double t : times)
      vkl::bench::runQuietly(*ffmpeg, {"-nostdin", "-v", "quiet", "-ss", std::to_string(t), "-i",
                                       source, "-frames:v", "1", "-vf", "scale=1280:-2", "-f",
                                       "rawvideo", "-pix_fmt", "rgba", "-y", "/dev/null"});
    seeks.add(ours, seconds(std::chrono::steady_clock::now() - t1));
    const auto t2 = std::chrono::steady_clock::now();
    vkl::bench::runQuietly(*ffmpeg,
                           {"-nostdin", "-v", "quiet", "-i", source, "-vf", "fps=1/6,scale=1280:-2",
                            "-f", "rawvideo", "-pix_fmt", "rgba", "-y", "/dev/null"});
    pass.add(ours, seconds(std::chrono::steady_clock::now() - t2));
  }
  state.counters["cores"] = static_cast<double>(state.range(0));
  state.counters["oursSeconds"] = oursSeconds / static_cast<double>(state.iterations());
  if (ffmpeg) {
    seeks.report(state, "ratioToSeeks", vkl::bench::RoundPairs::Ratio::oursOverPeer,
                 "ffmpeg_seeks");
    pass.report(state, "ratioToPass", vkl::bench::RoundPairs::Ratio::oursOverPeer, "ffmpeg_pass");
  } else {
    state.SetLabel("ffmpeg not on PATH: peers skipped (Tools/setup-bench installs it)");
  }
}
BENCHMARK(BM_HundredFramesVsFFmpeg)
    ->Apply(vkl::bench::addThreadRows)
    ->Unit(benchmark::kSecond)
    ->Iterations(2);

} // namespace
