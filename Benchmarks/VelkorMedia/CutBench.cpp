// Cutting two ranges of a ten-minute 1080p file, passed through and re-encoded, against the
// ffmpeg program cutting the same ranges in the same run, ours first in each round. The
// re-encode's argument is the CPUs of the affinity mask both encoders get.

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "AudioFixtures/Media.hpp"
#include "BenchPrograms/BenchPrograms.hpp"
#include "VelkorMedia/MediaCutter.hpp"

namespace {

double seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// Ours joins both ranges into one file; ffmpeg cuts each range into a file of its own with
// `codecArgs`, and its time is the sum of both runs.
void cutVsFFmpeg(benchmark::State &state, const std::vector<vkl::TimeRange> &ranges,
                 const std::vector<std::string> &codecArgs) {
  const std::string &source = vkl::bench::tenMinutes1080p();
  const auto ffmpeg = vkl::bench::findOnPath("ffmpeg");
  const vkl::AVFoundationCutter cutter;
  const std::string ours = vkl::bench::dataFolder() + "/ours.mp4";
  vkl::bench::RoundPairs pairs;
  double oursSeconds = 0;
  double oursDuration = 0;
  double theirsDuration = 0;
  for (auto _ : state) {
    std::filesystem::remove(ours);
    const auto t0 = std::chrono::steady_clock::now();
    cutter.cut(source, ranges, ours, vkl::ExistingOutput::replace);
    const double oursRound = seconds(std::chrono::steady_clock::now() - t0);
    oursSeconds += oursRound;
    oursDuration = cutter.probe(ours).duration;
    if (ffmpeg) {
      theirsDuration = 0;
      double theirsRound = 0;
      for (std::size_t i = 0; i < ranges.size(); ++i) {
        const std::string theirs =
            vkl::bench::dataFolder() + "/theirs-" + std::to_string(i) + ".mp4";
        std::vector<std::string> args = {"-nostdin", "-v",
                                         "quiet",    "-y",
                                         "-ss",      std::to_string(ranges[i].start),
                                         "-to",      std::to_string(ranges[i].end),
                                         "-i",       source};
        args.insert(args.end(), codecArgs.begin(), codecArgs.end());
        args.push_back(theirs);
        const auto t1 = std::chrono::steady_clock::now();
        vkl::bench::runQuietly(*ffmpeg, args);
        theirsRound += seconds(std::chrono::steady_clock::now() - t1);
        theirsDuration += cutter.probe(theirs).duration;
      }
      pairs.add(oursRound, theirsRound);
    }
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["oursSeconds"] = oursSeconds / n;
  state.counters["oursDuration"] = oursDuration;
  if (ffmpeg) {
    state.counters["ffmpegDuration"] = theirsDuration;
    pairs.report(state, "ratio", vkl::bench::RoundPairs::Ratio::oursOverPeer);
  } else {
    state.SetLabel("ffmpeg not on PATH: peer skipped (Tools/setup-bench installs it)");
  }
}

void BM_PassthroughTwoRangesVsFFmpegCopy(benchmark::State &state) {
  // Keyframes every two seconds: both ranges start on one, so every stream is copied.
  cutVsFFmpeg(state, {{60.0, 90.0}, {300.0, 330.0}}, {"-c", "copy"});
}
BENCHMARK(BM_PassthroughTwoRangesVsFFmpegCopy)->Unit(benchmark::kSecond)->Iterations(3);

void BM_ReencodeTwoRangesVsFFmpegX264(benchmark::State &state) {
  const vkl::bench::CoreLimit limit(static_cast<int>(state.range(0)));
  state.counters["cores"] = static_cast<double>(state.range(0));
  // Mid-GOP starts: the picture is re-encoded at the same quality settings as ffmpeg's.
  cutVsFFmpeg(state, {{61.1, 71.1}, {301.1, 311.1}},
              {"-c:v", "libx264", "-crf", "18", "-preset", "medium", "-pix_fmt", "yuv420p", "-c:a",
               "aac", "-b:a", "192k"});
}
BENCHMARK(BM_ReencodeTwoRangesVsFFmpegX264)
    ->Apply(vkl::bench::addThreadRows)
    ->Unit(benchmark::kSecond)
    ->Iterations(1);

} // namespace

BENCHMARK_MAIN();
