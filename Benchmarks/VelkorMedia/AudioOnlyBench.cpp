// Pulling the sound out of a one-hour 1080p video, against `ffmpeg -i x.mp4 -vn -c:a copy y.m4a`
// in the same run.

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "AudioFixtures/Media.hpp"
#include "BenchPrograms/BenchPrograms.hpp"
#include "VelkorMedia/AudioOnly.hpp"
#include "VelkorMedia/MediaCutter.hpp"

namespace {

constexpr double kPieceSeconds = 600;
constexpr int kPieces = 6;

// Made once into the build folder: the ten minutes of 1080p that the cut benchmark also uses,
// joined six times end to end by the cutter (each piece starts on a keyframe, so it is copied).
const std::string &oneHourFile() {
  static const std::string path =
      vkl::bench::madeOnce("one-hour-1080p.mp4", [](const std::string &out) {
        const std::vector<vkl::TimeRange> ranges(kPieces, vkl::TimeRange{0, kPieceSeconds});
        vkl::AVFoundationCutter().cut(vkl::bench::tenMinutes1080p(), ranges, out,
                                      vkl::ExistingOutput::replace);
      });
  return path;
}

double seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

void BM_AudioOnlyOfAnHourVsFFmpegCopy(benchmark::State &state) {
  const std::string &source = oneHourFile();
  const auto ffmpeg = vkl::bench::findOnPath("ffmpeg");
  const std::string theirs = vkl::bench::dataFolder() + "/theirs-sound.m4a";
  double oursSeconds = 0;
  vkl::bench::RoundPairs pairs;
  double oursDuration = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    std::optional<vkl::SoundFile> sound = vkl::audioOnly(source);
    const double ours = seconds(std::chrono::steady_clock::now() - t0);
    oursSeconds += ours;
    oursDuration = vkl::AVFoundationCutter().probe(sound->path()).duration;
    sound.reset();
    if (ffmpeg) {
      const auto t1 = std::chrono::steady_clock::now();
      vkl::bench::runQuietly(
          *ffmpeg, {"-nostdin", "-v", "quiet", "-y", "-i", source, "-vn", "-c:a", "copy", theirs});
      pairs.add(ours, seconds(std::chrono::steady_clock::now() - t1));
    }
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["oursSeconds"] = oursSeconds / n;
  state.counters["oursDuration"] = oursDuration;
  if (ffmpeg) {
    pairs.report(state, "ratio", vkl::bench::RoundPairs::Ratio::oursOverPeer);
  } else {
    state.SetLabel("ffmpeg not on PATH: peer skipped (Tools/setup-bench installs it)");
  }
}
BENCHMARK(BM_AudioOnlyOfAnHourVsFFmpegCopy)->Unit(benchmark::kSecond)->Iterations(3);

} // namespace
